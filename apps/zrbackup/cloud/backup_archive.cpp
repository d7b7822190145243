/*
 * Packs a backup folder into the zip archive that goes to a cloud storage, and sizes that archive
 * before packing. PackedEntries lists the folder once, leaving out the files that travel on their
 * own, and sorts it, so packing, exact measuring and the size bound all walk the same entries in
 * the same order. UploadPacked asks PackedSize first and, when it gets an exact size, sends one
 * exact-size request; otherwise it streams against PackedSizeBound, and the pack callback gets the
 * size chosen.
 */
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

namespace ZRBK {

bool TravelsOnItsOwn(const std::string& name) {
    return name == ZRBK::kDbBackupFile || name == kDbPackageFile || name == ZRBK::kManifestFile;
}

namespace {

// The folder's entries that go into the archive, in name order.
std::vector<std::filesystem::path> PackedEntries(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> entries;
    std::error_code ec;
    // A listing error ends the loop and is raised after it, naming the folder; the entries
    // gathered so far are dropped.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!TravelsOnItsOwn(it->path().filename().string())) entries.push_back(it->path());
    if (ec) ZRSTD::ThrowSystemError(ec.value(), folder);
    std::sort(entries.begin(), entries.end());
    return entries;
}

void AddEntries(const std::string& folder, ZRCLOUD::ZipWriter& zip) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& path : PackedEntries(folder)) {
        const std::string name = path.filename().string();
        // symlink_status keeps a link to a folder from being packed as a folder; such a link, and
        // an entry whose status cannot be read, go to AddFile.
        if (fs::is_directory(fs::symlink_status(path, ec)))
            zip.AddFolder(path.string(), name);
        else
            zip.AddFile(path.string(), name);
    }
}

}  // namespace

void PackBackupFolder(const std::string& folder, ZRCLOUD::ByteSink& out) {
    ZRCLOUD::ZipWriter zip(out, kCloudArchiveName);
    AddEntries(folder, zip);
    zip.Close();
}

std::optional<std::uint64_t> PackedSize(const std::string& folder) {
    return ZRCLOUD::MeasureZip([&](ZRCLOUD::ZipWriter& zip) { AddEntries(folder, zip); });
}

void UploadPacked(ZRCLOUD::ObjectStore& store, const std::string& key, const std::string& folder,
                  const std::function<void(ZRCLOUD::ByteSink& sink, std::uint64_t total)>& pack) {
    if (const std::optional<std::uint64_t> size = PackedSize(folder))
        return store.PutStreamedExact(key, *size, [&](ZRCLOUD::ByteSink& sink) { pack(sink, *size); });
    const std::uint64_t bound = PackedSizeBound(folder);
    store.PutStreamed(key, bound, [&](ZRCLOUD::ByteSink& sink) { pack(sink, bound); });
}

std::uint64_t PackedSizeBound(const std::string& folder) {
    namespace fs = std::filesystem;
    // Local header, data descriptor and central record with their extra
    // fields (times, owner, zip64) come to well under this, names aside.
    constexpr std::uint64_t kPerEntry = 512;
    // Deflate that gains nothing adds a few bytes per 16 KB block.
    auto data = [](std::uint64_t size) { return size + size / 1024 + 64; };
    // Example: a folder with one 10240-byte file named a.txt gives 512 + 2*5 + (10240 + 10 + 64) =
    // 10836, plus these 512 for the end records, 11348 in all.
    std::uint64_t bound = kPerEntry;  // the end records
    auto add = [&](const fs::path& path, const std::string& name) {
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        std::uint64_t size = 0;
        // A size or link that cannot be read leaves ec set, and the entry then counts no data
        // bytes.
        if (fs::is_regular_file(status)) size = fs::file_size(path, ec);
        else if (fs::is_symlink(status)) size = fs::read_symlink(path, ec).native().size();
        bound += kPerEntry + 2 * name.size() + data(ec ? 0 : size);
    };
    for (const auto& path : PackedEntries(folder)) {
        const std::string name = path.filename().string();
        add(path, name);
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(path, ec))) continue;
        // Each nested entry is named below its top-level entry with '/' separators; no follow
        // option is given, so links to folders inside are not descended.
        for (fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end; !ec && it != end;
             it.increment(ec))
            add(it->path(), name + "/" + it->path().lexically_relative(path).generic_string());
        if (ec) ZRSTD::ThrowSystemError(ec.value(), path.string());
    }
    return bound;
}

}  // namespace ZRBK
