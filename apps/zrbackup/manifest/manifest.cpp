/*
 * Writes, reads and checks the signed manifest of a backup folder. The text holds a format line,
 * tool version, UTC creation time, argon2id parameters, an optional sealed-form line and an entry
 * count. One space-separated record per path follows in byte order, and a last line holds the
 * HMAC-SHA256 of everything before it, under a key derived from the password with those
 * parameters. WriteManifest syncs the file system, walks the folder, sorts, signs and writes.
 * ReadManifest derives the key from the first 4096 bytes, then checks the signature and parses the
 * body only when it matches. CheckAgainstManifest walks a folder and compares type, size, hash and
 * link target with the parsed records.
 */
#include "manifest/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "fs/tree_walk.h"
#include "fs/written_hashes.h"
#include "manifest/sealed_backup.h"
#include "pwd/local_protection.h"
#include "std/io_seam.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/sha256.h"
#include "std/trace.h"
#include "std/unique_fd.h"
#include "std/time_text.h"
#include "std/ascii.h"

#ifndef ZR_VERSION
// Used only when the build defines no version; it fills the tool line.
#define ZR_VERSION "0.0.0"
#endif

namespace ZRBK {

const char* ProgramVersion() { return ZR_VERSION; }
namespace {

// The manifest's first line; both the key-derivation read and the body parse demand it exactly.
constexpr std::string_view kHeader = "ZRBACKUP-MANIFEST 1";
// Label for deriving the signing key; a different label would fail every existing signature.
constexpr std::string_view kKeyLabel = "zrbackup manifest v1";
constexpr std::string_view kSignaturePrefix = "hmac-sha256 ";
// Fifth line of a sealed manifest; it moves the entries line down one, so records start one line
// later.
constexpr std::string_view kSealedForm = "form sealed";
// Problems past this many are only counted.
constexpr size_t kMaxProblems = 20;

[[noreturn]] void ThrowDamaged(const std::string& folder, const std::string& what) {
    // Every malformed-manifest case ends here with a general error naming the folder.
    ZRSTD::ThrowGeneral("The manifest of the backup in '" + folder + "' is damaged: " + what + ".");
}

// ---- Field encoding ----

bool NeedsEscape(unsigned char c) { return c <= 0x20 || c >= 0x7F || c == '%'; }

// Spaces, control bytes, bytes from 0x7F up and '%' become %XX, so no field holds a space and
// Fields can split on it: "a b%" encodes as "a%20b%25".
std::string Encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (NeedsEscape(c)) {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Either case is accepted; -1 marks a non-hex character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Also accepts text that was never escaped; only a '%' needs two hex digits after it.
std::optional<std::string> Decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A trailing "%4" fails here; "%41" gives 'A'.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Splits on each single space, so two spaces in a row yield an empty field and an empty line
// yields one empty field; "d 0755 - - a" gives five fields.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    return fields;
}

template <typename T>
bool Number(std::string_view text, T& out, int base = 10) {
    // The whole text must be a number: from_chars rejects a leading '+', blanks and, for unsigned
    // types, '-'; an overflow is an error, and "08" in base 8 stops at the '8' and fails the end
    // check.
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    // Written hex is lowercase, matching what IsLowerHex demands on reading.
    return ZRSTD::AsciiLower(ZRCMPWD::Hex(bytes));
}

bool IsLowerHex(std::string_view text, size_t size) {
    // Exact length and lowercase digits only, so each hash and salt has one spelling.
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A path of the manifest: relative, no empty, "." or ".." part.
bool IsPlainRelativePath(std::string_view path) {
    // Rejects an empty path and a leading or trailing slash; the loop rejects "a//b", "./a",
    // "a/../b" and an embedded NUL.
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string ParentOf(const std::string& path) {
    // "a/b/c" gives "a/b"; a top-level "a" gives the empty string.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string UtcNow() { return ZRSTD::FormatNow("%Y-%m-%dT%H:%M:%SZ", ZRSTD::TimeZone::kUtc); }

ZRSTD::SecureBytes SigningKey(std::string_view password, const ZRCMPWD::KdfParams& kdf, ZRCMPWD::RunKeys& keys) {
    // The signing key is derived, under kKeyLabel, from the RunKeys key for this password and
    // these parameters.
    return keys.Get(password, kdf).Derive(kKeyLabel);
}

// ---- What the folder holds ----

// The entry as the manifest records it. With `written`, a file this
// process hashed as it wrote it, and unchanged since, is not read again.
ManifestEntry Describe(const std::string& root, const ZRSTD::TreeEntry& e, bool written = false) {
    ManifestEntry entry;
    entry.path = e.path;
    // Permission bits plus setuid, setgid and sticky; the file type goes into type instead.
    entry.mode = e.st.st_mode & 07777;
    const std::string shown = root + "/" + e.path;
    if (S_ISDIR(e.st.st_mode)) {
        entry.type = 'd';
    } else if (S_ISLNK(e.st.st_mode)) {
        entry.type = 'l';
        // The buffer is one byte longer than the size the walk's stat reported (a negative size
        // counts as 0); readlinkat writes no terminator, so the string is cut to the bytes it
        // returned.
        std::string target(static_cast<size_t>(std::max<off_t>(e.st.st_size, 0)) + 1, '\0');
        ssize_t n = ::readlinkat(e.dirFd, e.name, target.data(), target.size());
        if (n < 0) ZRSTD::ThrowSystemError(errno, shown);
        target.resize(static_cast<size_t>(n));
        entry.target = std::move(target);
    } else if (S_ISREG(e.st.st_mode)) {
        entry.type = 'f';
        ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, shown);
        // O_NOFOLLOW fails if the name became a link after the walk, O_NONBLOCK keeps a FIFO
        // swapped in from blocking the open, and the fstat below confirms the opened object is
        // still a regular file.
        ZRSTD::UniqueFd fd{::openat(e.dirFd, e.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (!fd) ZRSTD::ThrowSystemError(errno, shown);
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, shown);
        if (!S_ISREG(st.st_mode)) ZRSTD::ThrowGeneral("'" + shown + "' changed while it was read.");
        // Only with written set is a hash looked up by the file's stat; otherwise, or when none is
        // found, the file is read and hashed, which also sets entry.size.
        if (auto hash = written ? ZRSTD::FindWrittenHash(st) : std::nullopt) {
            entry.sha256 = std::move(*hash);
            entry.size = static_cast<std::uint64_t>(st.st_size);
        } else {
            entry.sha256 = ZRSTD::Sha256OfFd(fd.Get(), shown, entry.size);
        }
    } else {
        // Sockets, devices and FIFOs can't be recorded and stop the walk.
        ZRSTD::ThrowGeneral("'" + shown + "' is neither a file, a folder nor a link.");
    }
    return entry;
}

// Only the top-level manifest is skipped; a file of that name deeper down is listed.
bool IsManifestFile(const ZRSTD::TreeEntry& e) { return e.path == kManifestFile; }

std::string Record(const ManifestEntry& e) {
    // Four octal digits: 0644 prints "0644", 04755 prints "4755".
    const std::string mode = fmt::format("{:04o}", e.mode);
    switch (e.type) {
        case 'f':
        // A file or sealed file has five fields; a folder puts "-" for size and hash ("d 0755 - -
        // data"); every other type is written as a link with its encoded target as a sixth field.
        case 's': return fmt::format("{} {} {} {} {}\n", e.type, mode, e.size, e.sha256, Encode(e.path));
        case 'd': return fmt::format("d {} - - {}\n", mode, Encode(e.path));
        default: return fmt::format("l {} - - {} {}\n", mode, Encode(e.path), Encode(e.target));
    }
}

// ---- Reading ----

// The manifest of `folder`, or its first `limit` bytes.
std::string ReadManifestFile(const std::string& folder, bool& present, std::uint64_t limit = kMaxManifestSize) {
    const std::string path = ZRSTD::JoinPath(folder, kManifestFile);
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) {
        // A missing manifest returns empty text and leaves present untouched, so callers start it
        // at false.
        if (errno == ENOENT) return {};
        // ELOOP comes from O_NOFOLLOW: the manifest's name is a link.
        if (errno == ELOOP) ThrowDamaged(folder, "it is a link");
        ZRSTD::ThrowSystemError(errno, path);
    }
    // Set before the checks below, so a manifest that is not a regular file or is too large counts
    // as present and throws.
    present = true;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    if (!S_ISREG(st.st_mode)) ThrowDamaged(folder, "it is not a regular file");
    // The size limit applies even when only the first bytes are wanted.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestSize) ThrowDamaged(folder, "it is far too large");
    std::string text(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)), '\0');
    // A file that shrank since the fstat yields fewer bytes, and the text is cut to what was read.
    text.resize(ZRSTD::ReadFull(fd.Get(), std::as_writable_bytes(std::span(text)), path));
    return text;
}

ZRCMPWD::KdfParams ParseKdf(const std::string& folder, std::string_view line) {
    auto f = Fields(line);
    ZRCMPWD::KdfParams kdf;
    unsigned version = 0;
    std::optional<std::string> salt;
    ZRCMPWD::Bytes saltBytes;
    // The line must be exactly "kdf argon2id 19" followed by time cost, memory in KiB, lanes and a
    // lowercase hex salt of exactly twice the salt's byte size.
    if (f.size() != 7 || f[0] != "kdf" || f[1] != "argon2id" || !Number(f[2], version) || version != 19 ||
        !Number(f[3], kdf.timeCost) || !Number(f[4], kdf.memoryKib) || !Number(f[5], kdf.lanes) ||
        !IsLowerHex(f[6], kdf.salt.size() * 2) || !ZRCMPWD::Unhex(std::string(f[6]), saltBytes))
        ThrowDamaged(folder, "its key-derivation line is malformed");
    std::copy(saltBytes.begin(), saltBytes.end(), kdf.salt.begin());
    try {
        // The parsed values are bounded before anything derives a key with them; out-of-range
        // values count as a damaged manifest.
        ZRCMPWD::CheckKdfParams(kdf, "the manifest");
    } catch (const ZRSTD::Error&) {
        ThrowDamaged(folder, "its key-derivation parameters are out of bounds");
    }
    return kdf;
}

ManifestEntry ParseEntry(const std::string& folder, std::string_view line, bool sealed) {
    auto f = Fields(line);
    ManifestEntry e;
    auto bad = [&] { ThrowDamaged(folder, "the record '" + std::string(line.substr(0, 200)) + "' is malformed"); };
    // Every record needs a one-character type and an octal mode no higher than 07777.
    if (f.size() < 5 || f[0].size() != 1 || !Number(f[1], e.mode, 8) || e.mode > 07777) bad();
    e.type = f[0][0];
    auto path = Decode(f[4]);
    // The decoded path must be plain and relative, and the manifest may not list itself.
    if (!path || !IsPlainRelativePath(*path) || *path == kManifestFile) bad();
    e.path = std::move(*path);
    switch (e.type) {
        case 's':
            // A sealed-file record is valid only in a sealed manifest; it then takes the file
            // checks.
            if (!sealed) bad();
            [[fallthrough]];
        case 'f':
            // Exactly five fields, a decimal size and 64 lowercase hex digits of SHA-256.
            if (f.size() != 5 || !Number(f[2], e.size) || !IsLowerHex(f[3], 64)) bad();
            e.sha256 = f[3];
            break;
        case 'd':
            if (f.size() != 5 || f[2] != "-" || f[3] != "-") bad();
            break;
        case 'l': {
            // A link needs a sixth field; its decoded target is not held to the path rules.
            auto target = f.size() == 6 ? Decode(f[5]) : std::nullopt;
            if (!target || f[2] != "-" || f[3] != "-") bad();
            e.target = std::move(*target);
            break;
        }
        default:
            bad();
    }
    return e;
}

void ParseBody(const std::string& folder, std::string_view body, Manifest& m) {
    // Counted before anything is built for them.
    if (static_cast<std::uint64_t>(std::count(body.begin(), body.end(), '\n')) > kMaxManifestEntries + 5)
        ThrowDamaged(folder, "it lists more entries than a backup can hold");
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        // The body must end with a newline; SplitSigned always cuts it just after one.
        if (end == std::string_view::npos) ThrowDamaged(folder, "its last record is cut off");
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    // Five lines is the least a plain manifest with no entries has.
    if (lines.size() < 5 || lines[0] != kHeader) ThrowDamaged(folder, "it has no valid header");
    m.sealed = lines[4] == kSealedForm;
    const size_t first = m.sealed ? 6 : 5;  // the first record
    if (lines.size() < first) ThrowDamaged(folder, "its header is malformed");
    auto tool = Fields(lines[1]);
    auto created = Fields(lines[2]);
    auto count = Fields(lines[first - 1]);
    size_t entries = 0;
    // The entries count must equal the number of record lines: a plain manifest of 8 lines must
    // say "entries 3".
    if (tool.size() < 2 || tool[0] != "tool" || created.size() != 2 || created[0] != "created" || count.size() != 2 ||
        count[0] != "entries" || !Number(count[1], entries) || entries != lines.size() - first)
        ThrowDamaged(folder, "its header is malformed");
    // Everything after "tool " is kept, spaces included.
    m.tool = std::string(lines[1].substr(5));
    m.created = std::string(created[1]);
    m.kdf = ParseKdf(folder, lines[3]);
    m.entries.reserve(entries);
    for (size_t i = first; i < lines.size(); ++i) {
        ManifestEntry e = ParseEntry(folder, lines[i], m.sealed);
        // One canonical order: strictly increasing paths, each inside a
        // folder listed before it.
        if (!m.entries.empty() && !(m.entries.back().path < e.path)) ThrowDamaged(folder, "its records are out of order");
        const std::string parent = ParentOf(e.path);
        if (!parent.empty()) {
            // The records so far are sorted, so a binary search finds the parent; "a-x" may sit
            // between "a" and "a/b" since '-' sorts before '/', and "a" is still found exactly.
            auto it = std::lower_bound(m.entries.begin(), m.entries.end(), parent,
                                       [](const ManifestEntry& a, const std::string& p) { return a.path < p; });
            if (it == m.entries.end() || it->path != parent || it->type != 'd')
                ThrowDamaged(folder, "'" + e.path + "' lies in no listed folder");
        }
        m.entries.push_back(std::move(e));
    }
}

// The key-derivation parameters of the fourth line (read and bounded before
// they are used); `head` is the manifest or its first bytes.
ZRCMPWD::KdfParams KdfOfHead(const std::string& folder, std::string_view head) {
    // The head must start with the format line itself.
    if (!head.starts_with(std::string(kHeader) + "\n")) ThrowDamaged(folder, "it has no valid header");
    size_t at = 0;
    // Skips three lines to reach the fourth, the kdf line.
    for (int line = 0; line < 3; ++line) {
        at = head.find('\n', at);
        if (at == std::string_view::npos) ThrowDamaged(folder, "it has no valid header");
        ++at;
    }
    const size_t end = head.find('\n', at);
    // The kdf line must end inside the head, so within 4096 bytes when only those were read.
    if (end == std::string_view::npos) ThrowDamaged(folder, "it has no valid header");
    return ParseKdf(folder, head.substr(at, end - at));
}

// The master key of a folder's manifest, derived from its first bytes
// before the rest is read: a large manifest and the derivation's memory
// are never held at once.
void DeriveKeyFirst(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys) {
    bool present = false;
    // Only the first 4096 bytes are read, but the size limit still applies; with no manifest
    // nothing is derived.
    const std::string head = ReadManifestFile(folder, present, 4096);
    if (present) keys.Get(password, KdfOfHead(folder, head));
}

// A manifest's text split into what is signed, the signature and the
// key-derivation parameters (read and bounded before they are used).
struct SignedText {
    // Points into the caller's text, which must outlive this.
    std::string_view body;
    ZRCMPWD::Bytes mac;
    ZRCMPWD::KdfParams kdf;
};

SignedText SplitSigned(const std::string& folder, const std::string& text) {
    // The signature line is the last one; everything before it is signed.
    if (text.empty() || text.back() != '\n') ThrowDamaged(folder, "it is cut off");
    // Searching from the byte before the final newline finds the end of the line before the
    // signature: for "A\nB\nsig\n" it finds index 3, so the body is "A\nB\n" and the signature
    // "sig".
    const size_t lastLine = text.rfind('\n', text.size() - 2);
    SignedText parts;
    // Text of a single line has an empty body, which KdfOfHead refuses.
    parts.body = std::string_view(text.data(), lastLine == std::string::npos ? 0 : lastLine + 1);
    const std::string_view signature = std::string_view(text).substr(parts.body.size(), text.size() - parts.body.size() - 1);
    if (!signature.starts_with(kSignaturePrefix) ||
        !IsLowerHex(signature.substr(kSignaturePrefix.size()), 64) ||
        !ZRCMPWD::Unhex(std::string(signature.substr(kSignaturePrefix.size())), parts.mac))
        ThrowDamaged(folder, "it has no signature");
    // The parameters come from the body the signature covers, read and bounded before the
    // signature is checked.
    parts.kdf = KdfOfHead(folder, parts.body);
    return parts;
}

bool SignatureMatches(const SignedText& parts, std::string_view password, ZRCMPWD::RunKeys& keys) {
    // The computed HMAC is compared in constant time with the recorded one.
    return ZRSTD::EqualInConstantTime(ZRSTD::HmacSha256(SigningKey(password, parts.kdf, keys), parts.body), parts.mac);
}

}  // namespace

void WriteManifest(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys,
                   const SealedFiles* sealed) {
    ZRSTD::Measure measure("ZRBACKUP", "WriteManifest");
    {
        // Every file and folder of the backup reaches the disk before the
        // manifest can say the backup is complete. One call flushes the
        // whole file system: a sync of each file would cost a disk flush
        // apiece. It also reports a write that failed on its way to the
        // disk, which a hash taken while the file was written cannot see.
        ZRSTD::UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (!fd) ZRSTD::ThrowSystemError(errno, folder);
        if (::syncfs(fd.Get()) != 0) ZRSTD::ThrowSystemError(errno, folder);
    }
    Manifest m;
    // NewParams supplies the parameters that both sign this manifest and go into its kdf line.
    m.kdf = keys.NewParams();
    ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
        // An earlier manifest in the folder is never listed in the new one.
        if (IsManifestFile(e)) return;
        if (sealed && S_ISREG(e.st.st_mode)) {
            // A sealed file found in the map is recorded as 's' with the plain size and hash from
            // the map, not from its bytes on disk; the rest are described, reusing hashes taken as
            // they were written.
            if (const auto plain = sealed->find(e.path); plain != sealed->end()) {
                m.entries.push_back({'s', e.st.st_mode & 07777u, plain->second.size, plain->second.sha256, e.path, {}});
                return;
            }
        }
        m.entries.push_back(Describe(folder, e, true));
    });
    ZRSTD::ForgetWrittenHashes();
    // The walk goes folder by folder; the manifest lists paths in byte order.
    std::sort(m.entries.begin(), m.entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    std::string text;
    text += std::string(kHeader) + "\n";
    text += std::string("tool zrbackup ") + ProgramVersion() + "\n";
    text += "created " + UtcNow() + "\n";
    // The same seven fields, in the same order, that ParseKdf reads.
    text += fmt::format("kdf argon2id 19 {} {} {} {}\n", m.kdf.timeCost, m.kdf.memoryKib, m.kdf.lanes, Hex(m.kdf.salt));
    // Present whenever a sealed map is given, even an empty one.
    if (sealed) text += std::string(kSealedForm) + "\n";
    text += fmt::format("entries {}\n", m.entries.size());
    for (const auto& e : m.entries) text += Record(e);
    // The HMAC covers everything from the format line through the last record.
    const auto mac = ZRSTD::HmacSha256(SigningKey(password, m.kdf, keys), text);
    text += std::string(kSignaturePrefix) + Hex(mac) + "\n";
    ZRSTD::WriteFileAtomically(ZRSTD::JoinPath(folder, kManifestFile), text, 0600);
    ZRSTD::Trace(4, "ZRBACKUP", "WriteManifest: {} entries in '{}'", m.entries.size(), folder);
}

ManifestRead ReadManifest(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys) {
    ZRSTD::Measure measure("ZRBACKUP", "ReadManifest");
    ManifestRead read;
    // The key is derived from the head before the whole file is read, so the large text and the
    // derivation's memory are not held together.
    DeriveKeyFirst(folder, password, keys);
    const std::string text = ReadManifestFile(folder, read.present);
    // No manifest: present stays false and nothing else is set.
    if (!read.present) return read;
    const SignedText parts = SplitSigned(folder, text);
    read.signatureValid = SignatureMatches(parts, password, keys);
    // Nothing is parsed when the signature fails: the manifest stays default and signatureValid
    // tells the caller; layout errors found earlier in SplitSigned throw.
    if (read.signatureValid) ParseBody(folder, parts.body, read.manifest);
    return read;
}

bool IsSignedManifest(const std::string& where, const std::string& text, std::string_view password,
                      ZRCMPWD::RunKeys& keys) {
    try {
        // Any failure, a damaged layout included, is traced at level 4 and answers false.
        return SignatureMatches(SplitSigned(where, text), password, keys);
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, "ZRBACKUP", "IsSignedManifest");
        return false;
    }
}

bool HasSignedManifest(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys) {
    try {
        bool present = false;
        DeriveKeyFirst(folder, password, keys);
        const std::string text = ReadManifestFile(folder, present);
        // A missing manifest answers false, as does any read or parse failure caught below.
        return present && IsSignedManifest(folder, text, password, keys);
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, "ZRBACKUP", "HasSignedManifest");
        return false;
    }
}

bool ManifestNamesSealedForm(const std::string& folder) {
    try {
        bool present = false;
        const std::string head = ReadManifestFile(folder, present, 4096);
        size_t at = 0;
        // Skips four lines, then the fifth must be exactly the sealed-form line; the signature is
        // not checked here, and a missing or short head answers false.
        for (int line = 0; line < 4 && at != std::string::npos; ++line) {
            at = head.find('\n', at);
            if (at != std::string::npos) ++at;
        }
        return at != std::string::npos && std::string_view(head).substr(at).starts_with(std::string(kSealedForm) + "\n");
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, "ZRBACKUP", "ManifestNamesSealedForm");
        return false;
    }
}

std::vector<std::string> CheckAgainstManifest(const std::string& folder, const Manifest& manifest,
                                              const ManifestCheckScope& scope) {
    ZRSTD::Measure measure("ZRBACKUP", "CheckAgainstManifest");
    std::vector<std::string> problems;
    size_t more = 0;
    auto problem = [&](const std::string& path, const std::string& what) {
        // With 25 problems the first 20 are listed and a last line reads "and 5 more".
        if (problems.size() < kMaxProblems) problems.push_back(path + ": " + what);
        else ++more;
    };
    // One flag per record, set by find, so records never met in the walk can be reported missing.
    std::vector<char> seen(manifest.entries.size(), 0);
    auto find = [&](const std::string& path) -> const ManifestEntry* {
        // Relies on the records being sorted by path, as ParseBody enforces.
        auto it = std::lower_bound(manifest.entries.begin(), manifest.entries.end(), path,
                                   [](const ManifestEntry& a, const std::string& p) { return a.path < p; });
        if (it == manifest.entries.end() || it->path != path) return nullptr;
        seen[static_cast<size_t>(it - manifest.entries.begin())] = 1;
        return &*it;
    };
    // Without a covers function the whole folder is in scope.
    auto covered = [&](const std::string& path) { return !scope.covers || scope.covers(path); };
    ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
        if (IsManifestFile(e) || !covered(e.path)) return;
        const ManifestEntry* listed = find(e.path);
        if (!listed) {
            problem(e.path, "it is not in the manifest");
            return;
        }
        // Other file types get '?', which no record has, so they are reported as a type
        // difference.
        char type = S_ISDIR(e.st.st_mode) ? 'd' : S_ISLNK(e.st.st_mode) ? 'l' : S_ISREG(e.st.st_mode) ? 'f' : '?';
        // A regular file the manifest lists as sealed is checked as a whole sealed file, not
        // hashed.
        if (type == 'f' && listed->type == 's') type = 's';
        if (type != listed->type) {
            problem(e.path, "its type differs from the manifest");
            return;
        }
        if (type == 's') {
            if (!IsWholeSealedFile(e.dirFd, e.name, e.path)) problem(e.path, "it is not a whole sealed file");
            return;
        }
        // The size is compared before hashing, so a file of the wrong size is never read.
        if (type == 'f' && static_cast<std::uint64_t>(e.st.st_size) != listed->size) {
            problem(e.path, fmt::format("its size is {} bytes, the manifest says {}", e.st.st_size, listed->size));
            return;
        }
        // Folders are checked by type only; a file hashed elsewhere still has its size checked
        // above.
        if (type == 'd' || (type == 'f' && scope.hashedElsewhere && scope.hashedElsewhere(e.path))) return;
        // A file this process wrote and hashed (a cloud restore unpacks its
        // archive so, a restore's checked copy copies its folders so) and
        // unchanged since is not read again.
        const ManifestEntry actual = Describe(folder, e, true);
        if (type == 'f' && (actual.sha256 != listed->sha256 || actual.size != listed->size))
            problem(e.path, "its content differs from the manifest");
        if (type == 'l' && actual.target != listed->target) problem(e.path, "its link target differs from the manifest");
    });
    for (size_t i = 0; i < seen.size(); ++i) {
        // Only records in scope can be missing, so a partial check doesn't report the rest of the
        // backup.
        if (!seen[i] && covered(manifest.entries[i].path)) problem(manifest.entries[i].path, "it is missing");
    }
    if (more > 0) problems.push_back(fmt::format("and {} more", more));
    return problems;
}

}  // namespace ZRBK
