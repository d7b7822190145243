/*
 * Seals a backup's files as they are written. SealingKey derives the run's sealing key from the
 * password's master key under a fixed label and checks its size. CopySealer makes a factory whose
 * sealers stream each sealed chunk straight to an open descriptor. SealedOutput writes into a
 * temporary beside its path, and Commit finishes the sealing, optionally takes over another file's
 * owner, mode and times, renames the temporary onto the path and records the plain size and hash.
 * A SealedOutput dropped before Commit removes its temporary.
 */
#include "manifest/sealed_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fs/written_hashes.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"

namespace ZRBK {
namespace {

// The label SealingKey derives the sealing key under.
constexpr std::string_view kSealingLabel = "zrbackup sealed files v1";

// Keeps only what the manifest lists: the plain size and SHA-256.
ZRSTD::SealedWrite Facts(const ZRSEAL::SealedTotals& totals) { return {totals.plainSize, totals.plainSha256}; }

class CopySealerImpl : public ZRSTD::DataSealer {
public:
    // The lambda holds its own copies of fd and path, so the writer never depends on the
    // constructor's arguments once it returns.
    CopySealerImpl(const ZRSTD::SecureBytes& key, int fd, const std::string& path)
        : m_writer(AsRunKey(key), [fd, path](std::span<const std::uint8_t> b) {
              ZRSTD::WriteAll(fd, std::as_bytes(b), path);
          }) {}
    void Write(std::span<const std::byte> plain) override {
        m_writer.Write({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    }
    ZRSTD::SealedWrite Finish() override { return Facts(m_writer.Finish()); }

private:
    ZRSEAL::Writer m_writer;
};

// mkostemp replaces the trailing XXXXXX in place, so `temp` holds the real name afterwards; the
// file is created with mode 0600.
ZRSTD::UniqueFd MakeTemp(std::string& temp) {
    ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, temp);
    ZRSTD::UniqueFd fd{::mkostemp(temp.data(), O_CLOEXEC)};
    if (!fd) ZRSTD::ThrowSystemError(errno, temp);
    return fd;
}

}  // namespace

void TakeOver(int fd, unsigned mode, const struct stat& from, const std::string& path) {
    // EPERM is tolerated: a run that may not give the file away leaves its owner as it is. chown
    // comes before chmod because chown can clear setuid and setgid bits.
    if (::fchown(fd, from.st_uid, from.st_gid) != 0 && errno != EPERM) ZRSTD::ThrowSystemError(errno, path);
    if (::fchmod(fd, mode) != 0) ZRSTD::ThrowSystemError(errno, path);
    // Access and modification times only; the change time cannot be set.
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    if (::futimens(fd, times) != 0) ZRSTD::ThrowSystemError(errno, path);
}

ZRSTD::SecureBytes SealingKey(std::string_view password, const ZRCMPWD::KdfParams& kdf, ZRCMPWD::RunKeys& keys) {
    ZRSTD::SecureBytes key = keys.Get(password, kdf).Derive(kSealingLabel);
    // AsRunKey reads exactly kRunKeySize bytes, so a shorter key must never reach it.
    if (key.size() != ZRSEAL::kRunKeySize) ZRSTD::ThrowGeneral("The sealing key has the wrong size.");
    return key;
}

SealKey BackupSealingKey(std::string_view password, ZRCMPWD::RunKeys& keys) {
    return std::make_shared<const ZRSTD::SecureBytes>(SealingKey(password, keys.NewParams(), keys));
}

ZRSEAL::RunKey AsRunKey(const ZRSTD::SecureBytes& key) { return ZRSEAL::RunKey(key.data(), ZRSEAL::kRunKeySize); }

ZRSTD::DataSealerFactory CopySealer(SealKey key) {
    // Capturing the shared key keeps it alive for as long as any copy of the factory exists.
    return [key = std::move(key)](int fd, const std::string& path) -> std::unique_ptr<ZRSTD::DataSealer> {
        return std::make_unique<CopySealerImpl>(*key, fd, path);
    };
}

// Members are built in declaration order: m_temp before MakeTemp rewrites it, and m_fd before the
// writer's lambda can use it.
SealedOutput::SealedOutput(std::string path, const ZRSTD::SecureBytes& key, ZRSEAL::Compression compression)
    : m_path(std::move(path)),
      m_temp(m_path + ".sealing-XXXXXX"),
      m_fd(MakeTemp(m_temp)),
      m_writer(AsRunKey(key), [this](std::span<const std::uint8_t> b) {
          ZRSTD::WriteAll(m_fd.Get(), std::as_bytes(b), m_temp);
      }, ZRSEAL::kDefaultChunkSize, compression) {}

SealedOutput::~SealedOutput() {
    if (!m_committed) ::unlink(m_temp.c_str());
}

void SealedOutput::Write(std::span<const std::uint8_t> plain) { m_writer.Write(plain); }

ZRSTD::SealedWrite SealedOutput::Commit(const struct stat* like) {
    const ZRSEAL::SealedTotals totals = m_writer.Finish();
    // Mask 07777 keeps the permission and special bits and drops the type bits, so a mode of
    // 0100640 gives 0640.
    if (like) TakeOver(m_fd.Get(), like->st_mode & 07777, *like, m_temp);
    ZRSTD::CheckIo(ZRSTD::IoOp::kRename, m_path);
    // The temporary lies in the same folder, so the rename replaces `path` in one step.
    if (::rename(m_temp.c_str(), m_path.c_str()) != 0) ZRSTD::ThrowSystemError(errno, m_path);
    // Set at once, so that a failing fstat does not make the destructor unlink a name that no
    // longer exists.
    m_committed = true;
    // Taken after the rename, which may change the file's change time.
    struct stat written {};
    if (::fstat(m_fd.Get(), &written) != 0) ZRSTD::ThrowSystemError(errno, m_path);
    ZRSTD::RecordSealedWrite(written, Facts(totals));
    return Facts(totals);
}

}  // namespace ZRBK
