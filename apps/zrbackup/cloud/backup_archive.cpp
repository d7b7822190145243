#include "cloud/backup_archive.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "cloud/archive/zip_archive.h"
#include "database/process_sql.h"
#include "manifest/manifest.h"
#include "std/error.h"
#include "std/io_seam.h"
#include "std/trace.h"

namespace ZRBACKUP {

TemporaryArchive::TemporaryArchive() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zrbackup.XXXXXX.zip").string();
    ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, pattern);
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) ZRSTD::ThrowSystemError(errno, pattern);
    ::close(fd);
    m_path = pattern;
}

TemporaryArchive::~TemporaryArchive() {
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT)
        ZRSTD::Trace(1, "ZRBACKUP", "TemporaryArchive: '{}' cannot be removed: errno {}", m_path, errno);
}

bool TravelsOnItsOwn(const std::string& name) {
    return name == ZRBK::kDbBackupFile || name == kDbPackageFile || name == ZRBK::kManifestFile;
}

void PackBackupFolder(const std::string& folder, const std::string& archivePath) {
    namespace fs = std::filesystem;
    ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, archivePath);
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) ZRSTD::ThrowSystemError(ec.value(), folder);
    std::sort(entries.begin(), entries.end());
    ZRARCHIVE::ZipWriter zip(archivePath);
    for (const auto& path : entries) {
        const std::string name = path.filename().string();
        if (TravelsOnItsOwn(name)) continue;
        if (fs::is_directory(fs::symlink_status(path, ec)))
            zip.AddFolder(path.string(), name);
        else
            zip.AddFile(path.string(), name);
    }
    zip.Close();
}

}  // namespace ZRBACKUP
