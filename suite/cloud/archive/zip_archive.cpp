#include "cloud/archive/zip_archive.h"

#include <archive.h>
#include <zlib.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cerrno>
#include <deque>
#include <map>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "cloud/cloud_error.h"
#include "cloud/digest.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRCLOUD {
namespace {

using ZRCLOUD::kErrorArchive;
using ZRCLOUD::kErrorArchiveEntry;
using ZRCLOUD::ThrowCloudError;

constexpr size_t kBlock = 256 * 1024;

// The zip records' fields, little-endian.
void Put16(std::string& to, unsigned value) {
    to += static_cast<char>(value & 0xFF);
    to += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& to, std::uint32_t value) {
    Put16(to, value & 0xFFFF);
    Put16(to, value >> 16);
}
void Put64(std::string& to, std::uint64_t value) {
    Put32(to, static_cast<std::uint32_t>(value));
    Put32(to, static_cast<std::uint32_t>(value >> 32));
}

constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
// Deflate can make incompressible data a little larger: a deflated file
// this large might not fit 32 bits.
constexpr std::uint64_t kZip64WhenDeflated = 0xF0000000;
constexpr unsigned kFlagDescriptor = 0x0008;  // sizes and CRC follow the data
constexpr unsigned kFlagUtf8 = 0x0800;  // the name is UTF-8
constexpr unsigned kStore = 0, kDeflate = 8;

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The MS-DOS date and time zip headers hold, in local time as zip tools
// read them; out of its range (1980 to 2107), its first or last moment.
std::uint32_t DosTime(time_t when) {
    struct tm t {};
    if (!::localtime_r(&when, &t) || t.tm_year < 80) return 0x00210000;
    if (t.tm_year > 207) return 0xFF9FBF7D;
    return static_cast<std::uint32_t>((t.tm_year - 80) << 25 | (t.tm_mon + 1) << 21 | t.tm_mday << 16 |
                                      t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec >> 1);
}

// Whether a file is worth deflating is judged from this many samples of
// this size; a file no larger than all of them is always deflated.
constexpr std::uint64_t kSample = 16 * 1024;
constexpr int kSamples = 8;
constexpr std::uint64_t kAlwaysDeflated = kSample * kSamples;
constexpr std::uint64_t kMaxEntries = 10'000'000;

[[noreturn]] void ArchiveFailed(archive* a, const std::string& path) {
    const char* text = archive_error_string(a);
    ThrowCloudError(kErrorArchive, {path, text ? text : "the archive library failed"});
}

// The library turns names into the locale's multibyte form; in the C locale
// a non-ASCII name has none and would be read as no name at all. While an
// archive is read, this thread works in UTF-8.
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

struct ReaderFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

// The archive as it comes, read in one pass: each entry's header is
// checked as it is reached. A library error caused by the reader is raised
// as the reader's own (a download that failed says why).
class StreamReader {
public:
    StreamReader(ZRCLOUD::ByteReader& in, std::string shownName)
        : m_in(in), m_name(std::move(shownName)), m_archive(archive_read_new()) {
        if (!m_archive) throw std::bad_alloc();
        // Entries are read from their local headers, without the central
        // directory at the end; a stored entry whose sizes follow its data
        // ends where its data descriptor with the matching CRC begins.
        archive_read_support_format_zip_streamable(m_archive.get());
        archive_read_set_options(m_archive.get(), "zip:hdrcharset=UTF-8");
        if (archive_read_open(m_archive.get(), this, nullptr, &StreamReader::ReadIn, nullptr) != ARCHIVE_OK) Failed();
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    archive* Get() const { return m_archive.get(); }
    [[noreturn]] void Failed() {
        if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
        ArchiveFailed(m_archive.get(), m_name);
    }

    // Once the library has reached the central directory: every byte from
    // there to the end, no more than `limit` of them.
    std::string Rest(std::uint64_t limit) {
        const auto consumed = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(m_archive.get(), 0), 0));
        std::string rest;
        for (const auto& block : m_blocks) {
            if (block.offset + block.bytes.size() <= consumed) continue;
            const size_t from = consumed > block.offset ? static_cast<size_t>(consumed - block.offset) : 0;
            rest.append(block.bytes.data() + from, block.bytes.size() - from);
        }
        std::vector<char> more(kBlock);
        for (size_t n; (n = m_in.Read(more.data(), more.size())) != 0;) {
            if (rest.size() + n > limit) ThrowCloudError(kErrorArchive, {m_name, "its central directory is too large"});
            rest.append(more.data(), n);
        }
        return rest;
    }

private:
    struct Block {
        std::uint64_t offset = 0;
        std::vector<char> bytes;
    };

    static la_ssize_t ReadIn(archive* a, void* self, const void** block) {
        auto* reader = static_cast<StreamReader*>(self);
        // An error cannot cross the library: it is kept and raised once the
        // library has given up.
        try {
            const la_int64_t consumed = archive_filter_bytes(a, 0);
            *block = reader->NextBlock(consumed > 0 ? static_cast<std::uint64_t>(consumed) : 0);
            return static_cast<la_ssize_t>(reader->m_blocks.back().bytes.size());
        } catch (...) {
            reader->m_failure = std::current_exception();
            return -1;
        }
    }

    // Blocks are kept from the first the library has not consumed yet, so
    // that the central directory can be read once the library stops at it;
    // the library is done with every block before the one it asks after.
    const char* NextBlock(std::uint64_t consumed) {
        std::vector<char> bytes;
        while (!m_blocks.empty() && m_blocks.front().offset + m_blocks.front().bytes.size() <= consumed) {
            bytes = std::move(m_blocks.front().bytes);
            m_blocks.pop_front();
        }
        bytes.resize(kBlock);
        bytes.resize(m_in.Read(bytes.data(), bytes.size()));
        m_blocks.push_back({m_given, std::move(bytes)});
        m_given += m_blocks.back().bytes.size();
        return m_blocks.back().bytes.data();
    }

    ZRCLOUD::ByteReader& m_in;
    std::string m_name;
    std::deque<Block> m_blocks;
    std::uint64_t m_given = 0;
    std::exception_ptr m_failure;
    Reader m_archive;
};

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
    if (size <= kAlwaysDeflated) return true;  // small: whatever deflate costs, it is little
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

void HashZeros(ZRCLOUD::Digest& digest, std::uint64_t count) {
    static const std::vector<char> zeros(kBlock, 0);
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(count, zeros.size()));
        digest.Update(zeros.data(), n);
        count -= n;
    }
}

// Writes one file's data; returns its SHA-256, taken as it was written.
std::string ExtractFile(StreamReader& in, archive_entry* e, int parent, const std::string& leaf, const std::string& name) {
    archive* a = in.Get();
    ZRSTD::UniqueFd fd(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST) ThrowCloudError(kErrorArchiveEntry, {name, "a file of that name exists already"});
        ZRSTD::ThrowSystemError(errno, name);
    }
    const std::uint64_t declared = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    const bool sized = archive_entry_size_is_set(e);
    ZRCLOUD::Digest sha(ZRCLOUD::Digest::kSha256);
    std::uint64_t end = 0;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
        // Blocks come in order; a gap between them is a hole of zeros.
        const auto at = static_cast<std::uint64_t>(offset);
        if (at < end) ThrowCloudError(kErrorArchiveEntry, {name, "its data goes back"});
        HashZeros(sha, at - end);
        end = at + size;
        if (sized && end > declared) ThrowCloudError(kErrorArchiveEntry, {name, "it holds more data than it declares"});
        ZRSTD::WriteAllAt(fd.Get(), {static_cast<const std::byte*>(block), size}, at, name);
        sha.Update(block, size);
    }
    if (rc != ARCHIVE_EOF) in.Failed();
    const std::uint64_t length = std::max(end, sized ? declared : end);
    if (::ftruncate(fd.Get(), static_cast<off_t>(length)) != 0) ZRSTD::ThrowSystemError(errno, name);
    HashZeros(sha, length - end);
    if (archive_entry_mtime_is_set(e)) {
        timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
        ::futimens(fd.Get(), times);
    }
    if (fd.Close() != 0) ZRSTD::ThrowSystemError(errno, name);
    return ZRCLOUD::HexLower(sha.Finish());
}

// What one entry of the central directory says: the types and modes of a
// zip's entries are recorded only there, at its end.
struct CentralRecord {
    std::string name;
    bool unixMode = false;  // made on a Unix system: `mode` holds type and permission bits
    unsigned mode = 0;
};

std::uint32_t Le(const std::string& bytes, size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// The central directory at the start of `rest`, followed by the end
// records; a damaged or cut-off directory, or one of more than `entries`
// records, is refused.
std::vector<CentralRecord> ParseCentralDirectory(const std::string& rest, std::uint64_t entries,
                                                 const std::string& shownName) {
    auto damaged = [&](const char* why) { ThrowCloudError(kErrorArchive, {shownName, why}); };
    std::vector<CentralRecord> records;
    size_t at = 0;
    while (rest.size() - at >= 4 && Le(rest, at, 4) == 0x02014b50) {
        if (rest.size() - at < 46) damaged("its central directory is cut off");
        if (records.size() >= entries) damaged("its central directory lists more entries than it holds");
        const size_t nameLength = Le(rest, at + 28, 2);
        const size_t length = 46 + nameLength + Le(rest, at + 30, 2) + Le(rest, at + 32, 2);
        if (rest.size() - at < length) damaged("its central directory is cut off");
        CentralRecord record;
        record.name = rest.substr(at + 46, nameLength);
        record.unixMode = (Le(rest, at + 4, 2) >> 8) == 3 && (Le(rest, at + 38, 4) >> 16) != 0;
        record.mode = Le(rest, at + 38, 4) >> 16;
        records.push_back(std::move(record));
        at += length;
    }
    // The end records follow (the zip64 ones first where there are any),
    // whole, and count the entries listed.
    auto has = [&](size_t size, std::uint32_t signature) {
        return rest.size() - at >= size && Le(rest, at, 4) == signature;
    };
    std::uint64_t count = 0;
    if (has(56, 0x06064b50)) {
        count = Le(rest, at + 32, 4) | (std::uint64_t{Le(rest, at + 36, 4)} << 32);
        const std::uint64_t length = (Le(rest, at + 4, 4) | (std::uint64_t{Le(rest, at + 8, 4)} << 32)) + 12;
        if (length > rest.size() - at) damaged("its end of central directory is cut off");
        at += static_cast<size_t>(length);
        if (!has(20, 0x07064b50)) damaged("its end of central directory is cut off");
        at += 20;
    }
    if (!has(22, 0x06054b50) || rest.size() - at < 22 + Le(rest, at + 20, 2))
        damaged("its end of central directory is missing or cut off");
    if (Le(rest, at + 10, 2) != 0xFFFF) count = Le(rest, at + 10, 2);
    if (count != records.size()) damaged("its end of central directory counts other entries than it lists");
    return records;
}

// The entry's path as one text, whatever the separators of its name.
std::string Joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
    return path;
}

// What the one pass wrote: each entry's kind and, for a file, its hash.
struct Extracted {
    char type = 0;  // 'f', 'd' or 'l'
    unsigned perm = 0;  // as the local header says (the central directory may say otherwise)
    std::string sha256;
    bool listed = false;
};

// Gives each entry the type and mode the central directory records: a link
// arrives as a file holding its target and becomes a link here; a device,
// pipe or socket, or an entry the directory and the entries disagree on,
// is refused.
void ApplyCentralDirectory(int root, std::map<std::string, Extracted>& extracted, std::uint64_t entries,
                           const std::vector<CentralRecord>& records, const std::string& shownName) {
    if (records.size() != entries)
        ThrowCloudError(kErrorArchive, {shownName, "its central directory lists other entries than it holds"});
    for (const auto& record : records) {
        auto it = extracted.find(Joined(Components(record.name)));
        if (it == extracted.end())
            ThrowCloudError(kErrorArchiveEntry, {record.name, "the archive's central directory lists it, its entries do not"});
        Extracted& entry = it->second;
        if (entry.listed && entry.type == 'd') continue;
        if (entry.listed) ThrowCloudError(kErrorArchiveEntry, {record.name, "the archive's central directory lists it twice"});
        entry.listed = true;
        if (!record.unixMode) continue;
        entry.perm = record.mode & 0777;
        const unsigned type = record.mode & S_IFMT;
        const char wanted = type == S_IFDIR ? 'd' : type == S_IFLNK ? 'l' : type == S_IFREG ? 'f' : 0;
        if (wanted == 0) ThrowCloudError(kErrorArchiveEntry, {record.name, "it is a device, pipe or socket"});
        if (wanted == entry.type) continue;
        if (wanted != 'l' || entry.type != 'f')
            ThrowCloudError(kErrorArchiveEntry, {record.name, "its type differs between its header and the central directory"});
        // The file holds the link's target.
        const auto parts = Components(it->first);
        ZRSTD::UniqueFd parent = OpenFolder(root, parts, parts.size() - 1, record.name);
        const std::string& leaf = parts.back();
        std::string target(PATH_MAX + 1, '\0');
        {
            ZRSTD::UniqueFd fd(::openat(parent.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) ZRSTD::ThrowSystemError(errno, record.name);
            target.resize(ZRSTD::ReadFull(fd.Get(), std::as_writable_bytes(std::span(target)), record.name));
        }
        if (target.empty() || target.size() > PATH_MAX || target.find('\0') != std::string::npos)
            ThrowCloudError(kErrorArchiveEntry, {record.name, "it is a link to nothing"});
        if (::unlinkat(parent.Get(), leaf.c_str(), 0) != 0 || ::symlinkat(target.c_str(), parent.Get(), leaf.c_str()) != 0)
            ZRSTD::ThrowSystemError(errno, record.name);
        entry.type = 'l';
    }
}

// Sets each file's and folder's permission bits (no set-user-id,
// set-group-id or sticky bit; a folder stays open to its owner) and hands
// each file's state with its hash to `written`.
void SetModes(int root, const std::map<std::string, Extracted>& extracted, const WrittenFile& written) {
    for (const auto& [path, entry] : extracted) {
        if (entry.type == 'l') continue;
        const auto parts = Components(path);
        if (entry.type == 'd') {
            ::fchmod(OpenFolder(root, parts, parts.size(), path).Get(), entry.perm | 0700);
            continue;
        }
        ZRSTD::UniqueFd parent = OpenFolder(root, parts, parts.size() - 1, path);
        ZRSTD::UniqueFd fd(::openat(parent.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) ZRSTD::ThrowSystemError(errno, path);
        ::fchmod(fd.Get(), entry.perm);
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
        if (written) written(st, entry.sha256);
    }
}

}  // namespace

ZipWriter::ZipWriter(const std::string& path)
    : m_path(path), m_file(std::make_unique<ZRCLOUD::FileSink>(path)), m_out(m_file.get()) {}

ZipWriter::ZipWriter(ZRCLOUD::ByteSink& out, std::string shownName) : m_path(std::move(shownName)), m_out(&out) {}

ZipWriter::ZipWriter(ZRCLOUD::ByteSink& out, Measuring) : m_path("-"), m_out(&out), m_measuring(true) {}

ZipWriter::~ZipWriter() {
    if (!m_closed && m_file) ::unlink(m_path.c_str());
}

void ZipWriter::Put(const void* data, size_t size) {
    m_out->Write(data, size);
    m_written += size;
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
    // Each entry passes the seam of file operations, so a stop asked for
    // ends the packing at the next entry.
    ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    const bool file = S_ISREG(st.st_mode), link = S_ISLNK(st.st_mode);
    if (!file && !link && !S_ISDIR(st.st_mode)) {
        ZRSTD::Trace(1, ZRCLOUD::kModule, "'{}' is left out of the archive: not a file, folder or link", path);
        return;
    }
    const std::string entryName = S_ISDIR(st.st_mode) ? name + "/" : name;
    ZRSTD::UniqueFd fd;
    std::string target;  // a link's, stored as its data
    std::uint64_t size = 0;
    bool deflate = false;
    if (link) {
        target.resize(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) ZRSTD::ThrowSystemError(errno, path);
        target.resize(static_cast<size_t>(n));
        size = target.size();
    } else if (file) {
        fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) ZRSTD::ThrowSystemError(errno, path);
        size = static_cast<std::uint64_t>(st.st_size);
        deflate = WorthDeflating(fd.Get(), size);
        if (m_measuring && deflate && size > kAlwaysDeflated) throw Unmeasurable{};
    }
    // A file's sizes and CRC follow its data (the local header holds its
    // size, and a stored file's, so that a reader streaming the archive
    // learns them first); a link's and a folder's are known up front. A
    // file that might outgrow 4 GiB, deflated too, is zip64 from the start.
    const bool zip64 = file && (size > kMax32 || (deflate && size > kZip64WhenDeflated));
    const unsigned version = zip64 ? 45 : file && !deflate ? 10 : 20;
    const unsigned flags = (file ? kFlagDescriptor : 0) | (IsAscii(entryName) ? 0 : kFlagUtf8);
    const unsigned method = deflate ? kDeflate : kStore;
    const std::uint32_t modified = DosTime(st.st_mtime);
    const std::uint64_t compressedUpFront = deflate ? 0 : size;
    Deflated data;
    if (link) data = {Crc32(0, target.data(), target.size()), size};

    // The timestamps and owner (root), alike in both headers.
    std::string extra;
    Put16(extra, 0x5455);
    Put16(extra, 13);
    extra += '\x07';  // modified, accessed, changed
    for (time_t t : {st.st_mtime, st.st_atime, st.st_ctime}) Put32(extra, static_cast<std::uint32_t>(t));
    Put16(extra, 0x7875);
    Put16(extra, 11);
    extra += std::string("\x01\x04\0\0\0\0\x04\0\0\0\0", 11);

    const std::uint64_t offset = m_written;
    std::string local;
    Put32(local, 0x04034b50);
    Put16(local, version);
    Put16(local, flags);
    Put16(local, method);
    Put32(local, modified);
    Put32(local, file ? 0 : data.crc);
    Put32(local, zip64 ? kMax32 : static_cast<std::uint32_t>(compressedUpFront));
    Put32(local, zip64 ? kMax32 : static_cast<std::uint32_t>(size));
    Put16(local, static_cast<unsigned>(entryName.size()));
    Put16(local, static_cast<unsigned>(extra.size() + (zip64 ? 20 : 0)));
    local += entryName;
    local += extra;
    if (zip64) {
        Put16(local, 0x0001);
        Put16(local, 16);
        Put64(local, size);
        Put64(local, compressedUpFront);
    }
    Put(local);
    if (link) Put(target);
    if (file) {
        data = AddData(fd.Get(), path, size, deflate);
        std::string descriptor;
        Put32(descriptor, 0x08074b50);
        Put32(descriptor, data.crc);
        if (zip64) {
            Put64(descriptor, data.size);
            Put64(descriptor, size);
        } else {
            Put32(descriptor, static_cast<std::uint32_t>(data.size));
            Put32(descriptor, static_cast<std::uint32_t>(size));
        }
        Put(descriptor);
    }

    // Each field too large for its place is in the zip64 extra field.
    std::string large;
    for (std::uint64_t value : {size, data.size, offset})
        if (value >= kMax32) Put64(large, value);
    if (!large.empty()) {
        Put16(extra, 0x0001);
        Put16(extra, static_cast<unsigned>(large.size()));
        extra += large;
    }
    Put32(m_central, 0x02014b50);
    Put16(m_central, 3 * 256 + version);  // made on Unix: the attributes hold the mode
    Put16(m_central, large.empty() ? version : std::max(version, 45u));
    Put16(m_central, flags);
    Put16(m_central, method);
    Put32(m_central, modified);
    Put32(m_central, data.crc);
    Put32(m_central, static_cast<std::uint32_t>(std::min<std::uint64_t>(data.size, kMax32)));
    Put32(m_central, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kMax32)));
    Put16(m_central, static_cast<unsigned>(entryName.size()));
    Put16(m_central, static_cast<unsigned>(extra.size()));
    Put32(m_central, 0);  // no comment; disk 0
    Put16(m_central, 0);  // internal attributes
    Put32(m_central, static_cast<std::uint32_t>(st.st_mode) << 16);
    Put32(m_central, static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, kMax32)));
    m_central += entryName;
    m_central += extra;
    ++m_entries;
}

Deflated ZipWriter::AddData(int fd, const std::string& path, std::uint64_t size, bool deflate) {
    auto out = [&](const void* data, size_t n) { Put(data, n); };
    if (deflate) return DeflateFile(fd, size, path, m_path, out);
    Deflated data{0, size};
    // Measuring, a stored file's bytes are not needed: zeros stand in.
    if (m_measuring) {
        static const std::vector<char> zeros(kBlock, 0);
        for (std::uint64_t left = size; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<std::uint64_t>(zeros.size(), left));
            Put(zeros.data(), n);
            left -= n;
        }
        return data;
    }
    std::vector<char> buffer(kBlock);
    for (std::uint64_t left = size; left > 0;) {
        const size_t n = ZRSTD::ReadFull(
            fd, std::as_writable_bytes(std::span(buffer).first(std::min<std::uint64_t>(buffer.size(), left))), path);
        if (n == 0) ZRCLOUD::ThrowCloudError(kErrorArchive, {m_path, "'" + path + "' shrank while it was packed"});
        data.crc = Crc32(data.crc, buffer.data(), n);
        Put(buffer.data(), n);
        left -= n;
    }
    return data;
}

void ZipWriter::Close() {
    const std::uint64_t start = m_written, length = m_central.size();
    Put(m_central);
    std::string end;
    // Past what the end record's fields hold, the zip64 end records say it
    // (a count of exactly 0xFFFF too: readers take that as "see zip64").
    if (length >= kMax32 || start >= kMax32 || m_entries >= 0xFFFF) {
        Put32(end, 0x06064b50);
        Put64(end, 44);  // the record's size after this field
        Put16(end, 45);
        Put16(end, 45);
        Put32(end, 0);  // disk 0 of 1
        Put32(end, 0);
        Put64(end, m_entries);
        Put64(end, m_entries);
        Put64(end, length);
        Put64(end, start);
        Put32(end, 0x07064b50);
        Put32(end, 0);
        Put64(end, start + length);
        Put32(end, 1);
    }
    Put32(end, 0x06054b50);
    Put32(end, 0);  // disk 0 of 1
    Put16(end, static_cast<unsigned>(std::min<std::uint64_t>(m_entries, 0xFFFF)));
    Put16(end, static_cast<unsigned>(std::min<std::uint64_t>(m_entries, 0xFFFF)));
    Put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kMax32)));
    Put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(start, kMax32)));
    Put16(end, 0);  // no comment
    Put(end);
    m_closed = true;
    if (m_file) m_file->Close();
}

std::optional<std::uint64_t> MeasureZip(const std::function<void(ZipWriter&)>& add) {
    ZipWriter::Counter counter;
    try {
        ZipWriter zip(counter, ZipWriter::Measuring{});
        add(zip);
        zip.Close();
    } catch (const ZipWriter::Unmeasurable&) {
        return std::nullopt;
    }
    return counter.Position();
}

void ExtractZip(ZRCLOUD::ByteReader& in, const std::string& shownName, const std::string& target,
                const WrittenFile& written) {
    Utf8Names utf8;
    ZRSTD::UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) ZRSTD::ThrowSystemError(errno, target);
    const std::uint64_t free = FreeBytes(target);
    StreamReader reader(in, shownName);
    std::map<std::string, Extracted> extracted;
    std::uint64_t declared = 0, entries = 0;
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.Get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        auto parts = CheckEntry(e);
        std::string name = EntryName(e);
        if (++entries > kMaxEntries) ThrowCloudError(kErrorArchive, {shownName, "it holds too many entries"});
        auto type = archive_entry_filetype(e);
        if (type == AE_IFREG && archive_entry_size_is_set(e)) {
            auto size = static_cast<std::uint64_t>(archive_entry_size(e));
            declared += size;
            if (size > free || declared > free)
                ThrowCloudError(kErrorArchiveEntry, {name, "it declares " + std::to_string(size) +
                                                           " bytes, more than the " + std::to_string(free) +
                                                           " bytes free at the target"});
        }
        ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, ZRSTD::JoinPath(target, name));
        Extracted entry;
        entry.type = type == AE_IFDIR ? 'd' : type == AE_IFLNK ? 'l' : 'f';
        entry.perm = archive_entry_perm(e) & 0777u;
        if (type == AE_IFDIR) {
            OpenFolder(root.Get(), parts, parts.size(), name);
        } else {
            ZRSTD::UniqueFd parent = OpenFolder(root.Get(), parts, parts.size() - 1, name);
            if (type == AE_IFLNK) {
                if (::symlinkat(archive_entry_symlink(e), parent.Get(), parts.back().c_str()) != 0)
                    ZRSTD::ThrowSystemError(errno, name);
            } else {
                entry.sha256 = ExtractFile(reader, e, parent.Get(), parts.back(), name);
            }
        }
        // A folder's entry may come twice; any other only once.
        auto [it, added] = extracted.try_emplace(Joined(parts), std::move(entry));
        if (!added && (it->second.type != 'd' || type != AE_IFDIR))
            ThrowCloudError(kErrorArchiveEntry, {name, "the archive holds it twice"});
    }
    if (rc != ARCHIVE_EOF) reader.Failed();
    // Far beyond the directory of the most entries an archive may hold.
    constexpr std::uint64_t kMaxDirectory = 1ull << 30;
    const auto records = ParseCentralDirectory(reader.Rest(kMaxDirectory), entries, shownName);
    ApplyCentralDirectory(root.Get(), extracted, entries, records, shownName);
    SetModes(root.Get(), extracted, written);
}

void ExtractZip(const std::string& archivePath, const std::string& target) {
    ZRCLOUD::FileReader in(archivePath);
    ExtractZip(in, archivePath, target);
}

}  // namespace ZRCLOUD
