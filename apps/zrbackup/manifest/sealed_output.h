// Writing a sealed backup's files sealed as they are produced, so that no
// plain copy of the backup's data lands in the folder being filled: each
// step that writes a file of the backup (the data-folder and task-storage
// copies, "srvinfo.dat", the database file) writes it through one of these
// under the run's sealing key, and the plain size and hash the sealing took
// go to the manifest (fs/written_hashes.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fs/tree_copy.h"
#include "pwd/kdf.h"
#include "seal/sealed_file.h"
#include "std/secure.h"
#include "std/unique_fd.h"

namespace ZRBK {

using SealKey = std::shared_ptr<const ZRSTD::SecureBytes>;

// The key a backup seals its files with: derived from the password's
// master key under the parameters of everything the run writes.
SealKey BackupSealingKey(std::string_view password, ZRCMPWD::RunKeys& keys);
// The same for the parameters `kdf` names (a backup being read).
ZRSTD::SecureBytes SealingKey(std::string_view password, const ZRCMPWD::KdfParams& kdf, ZRCMPWD::RunKeys& keys);
ZRSEAL::RunKey AsRunKey(const ZRSTD::SecureBytes& key);

// A folder copy into a sealed backup: every file is sealed as it is copied.
ZRSTD::DataSealerFactory CopySealer(SealKey key);

// One file of a sealed backup, sealed as its data come: written under a
// temporary name beside `path` (mode 0600) and renamed to it by Commit,
// once whole; removed when dropped before. Nothing under `path` is ever
// half-written.
// Gives the file open at `fd` the owner and times of `from` and `mode`.
void TakeOver(int fd, unsigned mode, const struct stat& from, const std::string& path);

class SealedOutput {
public:
    SealedOutput(std::string path, const ZRSTD::SecureBytes& key,
                 ZRSEAL::Compression compression = ZRSEAL::Compression::kBySample);
    ~SealedOutput();
    SealedOutput(const SealedOutput&) = delete;
    SealedOutput& operator=(const SealedOutput&) = delete;

    void Write(std::span<const std::uint8_t> plain);
    // Seals the last chunk, gives the file the owner, mode and times of
    // `like` when there is one (a file sealed in place of its plain form),
    // records the plain size and hash for the manifest, and gives the file
    // its name. Returns that size and hash.
    ZRSTD::SealedWrite Commit(const struct stat* like = nullptr);

private:
    std::string m_path;
    std::string m_temp;
    ZRSTD::UniqueFd m_fd;
    ZRSEAL::Writer m_writer;
    bool m_committed = false;
};

}  // namespace ZRBK
