#include "cloud/archive/zip_archive.h"

#include <archive.h>
#include <zlib.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "cloud/cloud_error.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRARCHIVE {
namespace {

using ZRCLOUD::kErrorArchive;
using ZRCLOUD::kErrorArchiveEntry;
using ZRCLOUD::ThrowCloudError;

constexpr size_t kBlock = 256 * 1024;
constexpr std::uint64_t kMaxEntries = 10'000'000;

[[noreturn]] void ArchiveFailed(archive* a, const std::string& path) {
    const char* text = archive_error_string(a);
    ThrowCloudError(kErrorArchive, {path, text ? text : "the archive library failed"});
}

// The library turns names into the locale's multibyte form; in the C locale
// a non-ASCII name has none and would be written or read as no name at all.
// While an archive is written or read, this thread works in UTF-8.
class Utf8Names {
public:
    Utf8Names() : m_utf8(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (m_utf8) m_previous = ::uselocale(m_utf8);
    }
    ~Utf8Names() {
        if (!m_utf8) return;
        ::uselocale(m_previous);
        ::freelocale(m_utf8);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t m_utf8;
    locale_t m_previous = static_cast<locale_t>(nullptr);
};

struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

struct ReaderFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

Reader OpenReader(const std::string& path) {
    Reader a(archive_read_new());
    if (!a) throw std::bad_alloc();
    archive_read_support_format_zip(a.get());
    archive_read_set_options(a.get(), "zip:hdrcharset=UTF-8");
    if (archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) ArchiveFailed(a.get(), path);
    return a;
}

// The '/'-separated components of a name; '\' counts as a separator too, so a
// name made on another system cannot hide a ".." from this check.
std::vector<std::string> Components(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : name) {
        if (c == '/' || c == '\\') {
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

std::string EntryName(archive_entry* e) {
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    return name ? name : "";
}

// Checks one entry's header; returns its components.
std::vector<std::string> CheckEntry(archive_entry* e) {
    std::string name = EntryName(e);
    auto refuse = [&](const std::string& why) { ThrowCloudError(kErrorArchiveEntry, {name, why}); };
    if (name.empty()) refuse("it has no name");
    if (name.front() == '/' || name.front() == '\\') refuse("its name is an absolute path");
    auto parts = Components(name);
    if (parts.empty()) refuse("its name names no file");
    for (const auto& p : parts)
        if (p == "..") refuse("its name leads out of the target with '..'");
    if (archive_entry_hardlink(e)) refuse("it is a hard link");
    switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR:
        break;
    case AE_IFLNK: {
        // A link is kept as a link, whatever it points at (a backup's data
        // folders hold links to absolute paths): nothing here ever follows
        // one, so no later entry can be written through it.
        const char* link = archive_entry_symlink(e);
        if (!link || !*link) refuse("it is a link to nothing");
        break;
    }
    default:
        refuse("it is a device, pipe or socket");
    }
    return parts;
}

// Whether a file is worth deflating, judged from samples spread over it:
// data that is already compressed or random (packages, images, encrypted
// files) is stored, so packing it costs a copy, not a deflate that gains
// nothing.
bool WorthDeflating(int fd, std::uint64_t size) {
    constexpr std::uint64_t kSample = 16 * 1024;
    constexpr int kSamples = 8;
    if (size <= kSample * kSamples) return true;  // small: whatever deflate costs, it is little
    std::vector<Bytef> in(kSample), out(compressBound(kSample));
    std::uint64_t taken = 0, packed = 0;
    for (int i = 0; i < kSamples; ++i) {
        const std::uint64_t at = (size - kSample) / (kSamples - 1) * static_cast<std::uint64_t>(i);
        ssize_t n = ::pread(fd, in.data(), kSample, static_cast<off_t>(at));
        if (n <= 0) return true;  // the copy itself will say what is wrong
        uLongf length = static_cast<uLongf>(out.size());
        if (compress2(out.data(), &length, in.data(), static_cast<uLong>(n), 1) != Z_OK) return true;
        taken += static_cast<std::uint64_t>(n);
        packed += length;
    }
    return packed * 10 < taken * 9;  // at least a tenth smaller
}

std::uint64_t FreeBytes(const std::string& target) {
    struct statvfs st {};
    if (::statvfs(target.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, target);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The whole archive, header by header, before anything is written.
void CheckArchive(const std::string& path, const std::string& target) {
    Reader a = OpenReader(path);
    const std::uint64_t free = FreeBytes(target);
    std::uint64_t declared = 0, entries = 0;
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        CheckEntry(e);
        if (++entries > kMaxEntries) ThrowCloudError(kErrorArchive, {path, "it holds too many entries"});
        if (archive_entry_size_is_set(e) && archive_entry_filetype(e) == AE_IFREG) {
            auto size = static_cast<std::uint64_t>(archive_entry_size(e));
            declared += size;
            if (size > free || declared > free)
                ThrowCloudError(kErrorArchiveEntry, {EntryName(e), "it declares " + std::to_string(size) +
                                                                       " bytes, more than the " + std::to_string(free) +
                                                                       " bytes free at the target"});
        }
    }
    if (rc != ARCHIVE_EOF) ArchiveFailed(a.get(), path);
}

// Opens (creating when missing) the folders of `parts` below `root`, never
// through a link.
ZRSTD::UniqueFd OpenFolder(int root, const std::vector<std::string>& parts, size_t count, const std::string& name) {
    ZRSTD::UniqueFd dir(::dup(root));
    if (!dir) ZRSTD::ThrowSystemError(errno, "dup");
    for (size_t i = 0; i < count; ++i) {
        if (::mkdirat(dir.Get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
            ZRSTD::ThrowSystemError(errno, name);
        ZRSTD::UniqueFd next(::openat(dir.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ELOOP || errno == ENOTDIR)
                ThrowCloudError(kErrorArchiveEntry, {name, "its path passes through a link or a file"});
            ZRSTD::ThrowSystemError(errno, name);
        }
        dir = std::move(next);
    }
    return dir;
}

void WriteAll(int fd, const void* data, size_t size, std::int64_t offset, const std::string& name) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ZRSTD::ThrowSystemError(errno, name);
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
}

void ExtractFile(archive* a, archive_entry* e, int parent, const std::string& leaf, const std::string& name,
                 const std::string& path) {
    ZRSTD::UniqueFd fd(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST) ThrowCloudError(kErrorArchiveEntry, {name, "a file of that name exists already"});
        ZRSTD::ThrowSystemError(errno, name);
    }
    const std::uint64_t declared = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    const bool sized = archive_entry_size_is_set(e);
    std::uint64_t end = 0;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
        end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
        if (sized && end > declared) ThrowCloudError(kErrorArchiveEntry, {name, "it holds more data than it declares"});
        WriteAll(fd.Get(), block, size, offset, name);
    }
    if (rc != ARCHIVE_EOF) ArchiveFailed(a, path);
    if (::ftruncate(fd.Get(), static_cast<off_t>(std::max(end, sized ? declared : end))) != 0)
        ZRSTD::ThrowSystemError(errno, name);
    // Permission bits only: no set-user-id, set-group-id or sticky bit.
    ::fchmod(fd.Get(), archive_entry_perm(e) & 0777);
    if (archive_entry_mtime_is_set(e)) {
        timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
        ::futimens(fd.Get(), times);
    }
    if (fd.Close() != 0) ZRSTD::ThrowSystemError(errno, name);
}

}  // namespace

ZipWriter::ZipWriter(const std::string& path) : m_path(path), m_file(std::make_unique<ZRCLOUD::FileSink>(path)) {
    Open(*m_file);
}

ZipWriter::ZipWriter(ZRCLOUD::ByteSink& out, std::string shownName) : m_path(std::move(shownName)) { Open(out); }

void ZipWriter::Open(ZRCLOUD::ByteSink& out) {
    Utf8Names utf8;
    m_out = &out;
    m_archive = archive_write_new();
    if (!m_archive) throw std::bad_alloc();
    try {
        if (archive_write_set_format_zip(m_archive) != ARCHIVE_OK) Failed();
        // Fast deflate: a backup is mostly a database dump that compresses
        // well at any level, and time counts more than the last few per
        // cent; each file that does not compress is stored instead
        // (AddEntry). Names as UTF-8, flagged as such.
        archive_write_set_options(m_archive, "zip:compression=deflate,zip:compression-level=1,zip:hdrcharset=UTF-8");
        // The library writes every entry without going back (sizes and CRC
        // in a data descriptor after the data), so the archive can go
        // straight into an upload. No blocking: the sink buffers, and a
        // block's padding would be bytes after the archive's end.
        archive_write_set_bytes_per_block(m_archive, 0);
        if (archive_write_open2(m_archive, this, nullptr, &ZipWriter::WriteOut, nullptr, nullptr) != ARCHIVE_OK)
            Failed();
    } catch (...) {
        archive_write_free(m_archive);
        if (m_file) ::unlink(m_path.c_str());
        throw;
    }
}

la_ssize_t ZipWriter::WriteOut(archive*, void* self, const void* data, size_t size) {
    auto* writer = static_cast<ZipWriter*>(self);
    // An error cannot cross the library: it is kept and raised once the
    // library has given up.
    try {
        writer->m_out->Write(data, size);
        return static_cast<la_ssize_t>(size);
    } catch (...) {
        writer->m_failure = std::current_exception();
        return -1;
    }
}

void ZipWriter::Failed() {
    if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
    ArchiveFailed(m_archive, m_path);
}

ZipWriter::~ZipWriter() {
    if (!m_closed) {
        // Closing releases the library's buffers (marking the archive failed
        // would not); an incomplete archive file goes anyway.
        m_out = &m_discard;
        archive_write_close(m_archive);
        archive_write_free(m_archive);
        if (m_file) ::unlink(m_path.c_str());
    }
}

void ZipWriter::AddFolder(const std::string& folder, const std::string& name) {
    namespace fs = std::filesystem;
    std::string prefix = name.empty() ? "" : name + "/";
    if (!name.empty()) AddEntry(folder, name);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        AddEntry(it->path().string(), prefix + it->path().lexically_relative(folder).generic_string());
    }
    if (ec) ZRSTD::ThrowSystemError(ec.value(), folder);
}

void ZipWriter::AddFile(const std::string& file, const std::string& name) { AddEntry(file, name); }

void ZipWriter::AddEntry(const std::string& path, const std::string& name) {
    Utf8Names utf8;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        ZRSTD::Trace(1, ZRCLOUD::kModule, "'{}' is left out of the archive: not a file, folder or link", path);
        return;
    }
    Entry e(archive_entry_new());
    if (!e) throw std::bad_alloc();
    archive_entry_copy_stat(e.get(), &st);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_pathname_utf8(e.get(), (S_ISDIR(st.st_mode) ? name + "/" : name).c_str());
    ZRSTD::UniqueFd fd;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) ZRSTD::ThrowSystemError(errno, path);
        archive_entry_set_symlink(e.get(), std::string(target.data(), static_cast<size_t>(n)).c_str());
        archive_entry_set_size(e.get(), 0);
    } else if (S_ISREG(st.st_mode)) {
        fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) ZRSTD::ThrowSystemError(errno, path);
        // Applies to the entries that follow.
        const bool deflate = WorthDeflating(fd.Get(), static_cast<std::uint64_t>(st.st_size));
        if ((deflate ? archive_write_zip_set_compression_deflate(m_archive)
                     : archive_write_zip_set_compression_store(m_archive)) < ARCHIVE_WARN)
            Failed();
    } else {
        archive_entry_set_size(e.get(), 0);
    }
    if (archive_write_header(m_archive, e.get()) < ARCHIVE_WARN) Failed();
    if (fd) {
        std::vector<char> buffer(kBlock);
        std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
        while (left > 0) {
            ssize_t n = ::read(fd.Get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ZRSTD::ThrowSystemError(errno, path);
            if (n == 0) ZRCLOUD::ThrowCloudError(kErrorArchive, {m_path, "'" + path + "' shrank while it was packed"});
            if (archive_write_data(m_archive, buffer.data(), static_cast<size_t>(n)) < 0) Failed();
            left -= static_cast<std::uint64_t>(n);
        }
    }
    if (archive_write_finish_entry(m_archive) < ARCHIVE_WARN) Failed();
}

void ZipWriter::Close() {
    if (archive_write_close(m_archive) != ARCHIVE_OK) Failed();
    archive_write_free(m_archive);
    m_closed = true;
    if (m_file) m_file->Close();
}

void ExtractZip(const std::string& archivePath, const std::string& target) {
    Utf8Names utf8;
    CheckArchive(archivePath, target);
    ZRSTD::UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) ZRSTD::ThrowSystemError(errno, target);
    Reader a = OpenReader(archivePath);
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        auto parts = CheckEntry(e);
        std::string name = EntryName(e);
        auto type = archive_entry_filetype(e);
        if (type == AE_IFDIR) {
            ZRSTD::UniqueFd dir = OpenFolder(root.Get(), parts, parts.size(), name);
            ::fchmod(dir.Get(), (archive_entry_perm(e) & 0777) | 0700);
            continue;
        }
        ZRSTD::UniqueFd parent = OpenFolder(root.Get(), parts, parts.size() - 1, name);
        if (type == AE_IFLNK) {
            if (::symlinkat(archive_entry_symlink(e), parent.Get(), parts.back().c_str()) != 0)
                ZRSTD::ThrowSystemError(errno, name);
        } else {
            ExtractFile(a.get(), e, parent.Get(), parts.back(), name, archivePath);
        }
    }
    if (rc != ARCHIVE_EOF) ArchiveFailed(a.get(), archivePath);
}

}  // namespace ZRARCHIVE
