// A restore's checked copy: the backup folder (which others may have
// written) copied into a folder of root's alone and checked against the
// manifest on the way, so that what is checked is what the restore reads,
// and every file of the backup is read once.
#pragma once

#include <atomic>
#include <functional>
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
    // Copies `folder` whole as `manifest` (signed, and already compared with
    // the folder's listing) lists it. A sealed backup's files are opened,
    // every chunk of every file, and each file's plain size and hash checked:
    // the first file that fails raises the general error naming it. A plain
    // backup's files are copied (cloned where the file system can), each
    // hashed as it is copied, and compared with the manifest (Problems()):
    // the files at its top beside the folders; `filesChecked` is told the
    // copy's path (on another thread) once the top files match. A failure
    // to copy raises the error, and nothing of the copy is left. `stop`,
    // set by another thread, ends a plain copy early the same way (a check
    // run beside it failed); the copy sets it itself when its top files do
    // not match.
    CheckedCopy(const std::string& folder, const Manifest& manifest, std::string_view password,
                ZRCMPWD::RunKeys& keys, const std::function<void(const std::string&)>& filesChecked = {},
                std::atomic<bool>* stop = nullptr);
    ~CheckedCopy();
    CheckedCopy(const CheckedCopy&) = delete;
    CheckedCopy& operator=(const CheckedCopy&) = delete;

    const std::string& Path() const noexcept { return m_path; }
    // Where the plain copy differs from the manifest, as CheckAgainstManifest
    // says it; empty when it matches.
    const std::vector<std::string>& Problems() const noexcept { return m_problems; }

private:
    void Remove() noexcept;

    std::string m_path;
    std::vector<std::string> m_problems;
};

// <root>/checked
std::string CheckedRoot();

}  // namespace ZRBK
