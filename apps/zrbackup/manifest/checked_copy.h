// A restore's checked copy: what the restore takes from a backup folder
// (which others may have written) copied into a folder of root's alone and
// checked against the manifest on the way, so that what is checked is what
// the restore reads, and every such file of the backup is read once.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "pwd/kdf.h"

namespace ZRBK {

// A copy under CheckedRoot(), removed with this object. Copies left by a
// run that was killed are removed by the next one that makes a copy.
class CheckedCopy {
public:
    // Copies `folder` as `manifest` (signed, and already compared with the
    // folder) lists it. A sealed backup is copied whole, every chunk of
    // every file opened and every file's plain size and hash checked: the
    // first file that fails raises the general error naming it. Of a plain
    // backup, the top-level folders `plainFolders` are copied (cloned where
    // the file system can), each file hashed as it is copied, and compared
    // with the manifest (Problems()). A failure to copy raises the error,
    // and nothing of the copy is left. `stop`, set by another thread, ends
    // a plain copy early the same way (a check run beside it failed).
    CheckedCopy(const std::string& folder, const Manifest& manifest, std::string_view password,
                ZRCMPWD::RunKeys& keys, const std::vector<std::string>& plainFolders,
                const std::atomic<bool>* stop = nullptr);
    ~CheckedCopy();
    CheckedCopy(const CheckedCopy&) = delete;
    CheckedCopy& operator=(const CheckedCopy&) = delete;

    const std::string& Path() const noexcept { return m_path; }
    // The copy holds the whole backup (a sealed one), not some folders.
    bool Whole() const noexcept { return m_whole; }
    // Where the plain copy differs from the manifest, as CheckAgainstManifest
    // says it; empty when it matches.
    const std::vector<std::string>& Problems() const noexcept { return m_problems; }

private:
    void Remove() noexcept;

    std::string m_path;
    bool m_whole = false;
    std::vector<std::string> m_problems;
};

// Whether `path` (relative to a backup folder) lies in one of `folders`.
bool InTopFolders(const std::string& path, const std::vector<std::string>& folders);

// <root>/checked
std::string CheckedRoot();

}  // namespace ZRBK
