#include "seal/sealed_file.h"

#include <openssl/rand.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "pwd/aes_gcm.h"
#include "pwd/kdf.h"
#include "std/error.h"
#include "std/secure.h"
#include "std/sha256.h"

namespace ZRSEAL {
namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'R', 'S', 'F'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kCipherAesGcm = 1;  // AES-256-GCM, file key by HKDF-SHA-256
constexpr std::uint8_t kStored = 0;
constexpr std::uint8_t kZstd = 1;
constexpr std::size_t kFileIdSize = 16;
constexpr std::size_t kCheckSize = 16;
constexpr std::size_t kFileIdAt = 12;
constexpr std::size_t kCheckAt = kFileIdAt + kFileIdSize;
static_assert(kCheckAt + kCheckSize == kHeaderSize);

// Chunk sizes a reader accepts: a crafted header must not make us allocate
// more than a few chunks' worth.
constexpr std::uint32_t kMinChunkSize = 1024;
constexpr std::uint32_t kMaxChunkSize = 16 * 1024 * 1024;

// Fast enough to keep up with the cipher on one core, and a database dump
// still shrinks to a fraction. Data is compressed only when a sample of it
// shrinks by at least a sixteenth.
constexpr int kZstdLevel = 1;
// What a reader lets a frame ask for: a level-1 frame uses far less.
constexpr int kMaxWindowLog = 23;

using Header = std::array<std::uint8_t, kHeaderSize>;

[[noreturn]] void Damaged(const std::string& name, const std::string& what) {
    ZRSTD::ThrowGeneral("The file '" + name + "' is damaged: " + what + ".");
}

std::uint32_t ReadU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The file's key and its check value, from the run's key and the file id.
struct FileKey {
    ZRSTD::SecureBytes bytes;  // 32 bytes of key, then the check value
    std::span<const std::uint8_t, ZRCMPWD::kGcmKeySize> Key() const {
        return std::span<const std::uint8_t, ZRCMPWD::kGcmKeySize>(bytes.data(), ZRCMPWD::kGcmKeySize);
    }
    std::span<const std::uint8_t> Check() const { return {bytes.data() + ZRCMPWD::kGcmKeySize, kCheckSize}; }
};

FileKey DeriveFileKey(RunKey runKey, std::span<const std::uint8_t> fileId) {
    return {ZRCMPWD::Hkdf(runKey, fileId, "zrbackup sealed file v1", ZRCMPWD::kGcmKeySize + kCheckSize)};
}

// Index (64 bits, little endian), three zero bytes, then 1 for the last
// chunk and 0 for every other.
std::array<std::uint8_t, ZRCMPWD::kGcmNonceSize> ChunkNonce(std::uint64_t index, bool last) {
    std::array<std::uint8_t, ZRCMPWD::kGcmNonceSize> nonce{};
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(index >> (8 * i));
    nonce[11] = last ? 1 : 0;
    return nonce;
}

// Checks everything in the header that needs no key; returns the chunk size.
std::uint32_t CheckHeader(std::span<const std::uint8_t, kHeaderSize> h, const std::string& name) {
    if (!std::equal(std::begin(kMagic), std::end(kMagic), h.begin())) Damaged(name, "it is not a sealed file");
    if (h[4] != kVersion) Damaged(name, "its format version " + std::to_string(h[4]) + " is unknown");
    if (h[5] != kCipherAesGcm || (h[6] != kStored && h[6] != kZstd) || h[7] != 0)
        Damaged(name, "its header names unknown algorithms");
    const std::uint32_t chunkSize = ReadU32(&h[8]);
    if (chunkSize < kMinChunkSize || chunkSize > kMaxChunkSize) Damaged(name, "its chunk size is out of bounds");
    return chunkSize;
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

bool Shrinks(std::span<const std::uint8_t> sample) {
    if (sample.empty()) return false;
    std::vector<std::uint8_t> out(ZSTD_compressBound(sample.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), sample.data(), sample.size(), kZstdLevel);
    return !ZSTD_isError(size) && size < sample.size() - sample.size() / 16;
}

}  // namespace

// ---- writing ---------------------------------------------------------------

struct Writer::State {
    Sink sink;
    std::uint32_t chunkSize;
    Header header{};
    FileKey fileKey;
    ZRCMPWD::GcmKey gcm;
    ZRSTD::Sha256 sha;
    // The plain data of the first chunk, kept until the compression is decided.
    std::vector<std::uint8_t> sample;
    bool decided = false;
    bool alwaysCompress = false;
    std::unique_ptr<ZSTD_CCtx, CCtxFree> zstd;
    // The stream to seal (compressed or not) not yet in a chunk: a chunk is
    // sealed only once more data follows it, since the last one is marked.
    std::vector<std::uint8_t> pending;
    std::vector<std::uint8_t> zout;
    std::vector<std::uint8_t> sealed;
    std::uint64_t index = 0;
    SealedTotals totals;
    bool finished = false;

    State(Sink s, std::uint32_t size, const Header& h, FileKey key)
        : sink(std::move(s)), chunkSize(size), header(h), fileKey(std::move(key)), gcm(fileKey.Key()),
          sealed(size + kTagSize) {}

    void Emit(std::span<const std::uint8_t> bytes) {
        sink(bytes);
        totals.sealedSize += bytes.size();
    }

    void SealChunk(std::span<const std::uint8_t> plain, bool last) {
        const auto nonce = ChunkNonce(index++, last);
        std::span<std::uint8_t> body(sealed.data(), plain.size());
        std::span<std::uint8_t, kTagSize> tag(sealed.data() + plain.size(), kTagSize);
        gcm.Seal(nonce, header, plain, body, tag);
        Emit({sealed.data(), plain.size() + kTagSize});
    }

    // Seals every whole chunk that more data follows.
    void SealWhole() {
        std::size_t at = 0;
        while (pending.size() - at > chunkSize) {
            SealChunk({pending.data() + at, chunkSize}, false);
            at += chunkSize;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void Compress(std::span<const std::uint8_t> in, ZSTD_EndDirective mode) {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        for (;;) {
            ZSTD_outBuffer output{zout.data(), zout.size(), 0};
            const std::size_t left = ZSTD_compressStream2(zstd.get(), &output, &input, mode);
            if (ZSTD_isError(left)) ZRSTD::ThrowGeneral(std::string("Compression failed: ") + ZSTD_getErrorName(left));
            pending.insert(pending.end(), zout.data(), zout.data() + output.pos);
            SealWhole();
            if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) break;
        }
    }

    void Feed(std::span<const std::uint8_t> in) {
        if (zstd) return Compress(in, ZSTD_e_continue);
        while (!in.empty()) {
            if (pending.size() == chunkSize) {  // more data follows it
                SealChunk(pending, false);
                pending.clear();
            }
            if (pending.empty() && in.size() > chunkSize) {
                // Whole chunks straight from the caller's buffer, without a copy.
                SealChunk(in.first(chunkSize), false);
                in = in.subspan(chunkSize);
                continue;
            }
            const std::size_t take = std::min(chunkSize - pending.size(), in.size());
            pending.insert(pending.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
            in = in.subspan(take);
        }
    }

    void Decide() {
        decided = true;
        totals.compressed = alwaysCompress || Shrinks(sample);
        header[6] = totals.compressed ? kZstd : kStored;
        if (totals.compressed) {
            zstd.reset(ZSTD_createCCtx());
            if (!zstd || ZSTD_isError(ZSTD_CCtx_setParameter(zstd.get(), ZSTD_c_compressionLevel, kZstdLevel)))
                ZRSTD::ThrowGeneral("Compression could not be set up.");
            zout.resize(ZSTD_CStreamOutSize());
        }
        Emit(header);
        std::vector<std::uint8_t> first;
        first.swap(sample);
        Feed(first);
    }
};

Writer::Writer(RunKey runKey, Sink sink, std::uint32_t chunkSize, Compression compression) {
    if (chunkSize < kMinChunkSize || chunkSize > kMaxChunkSize) ZRSTD::ThrowGeneral("Chunk size out of bounds.");
    Header h{};
    std::copy(std::begin(kMagic), std::end(kMagic), h.begin());
    h[4] = kVersion;
    h[5] = kCipherAesGcm;
    PutU32(&h[8], chunkSize);
    if (RAND_bytes(&h[kFileIdAt], static_cast<int>(kFileIdSize)) != 1)
        ZRSTD::ThrowGeneral("No random bytes for a sealed file's id.");
    FileKey key = DeriveFileKey(runKey, {&h[kFileIdAt], kFileIdSize});
    std::copy(key.Check().begin(), key.Check().end(), &h[kCheckAt]);
    m = std::make_unique<State>(std::move(sink), chunkSize, h, std::move(key));
    m->alwaysCompress = compression == Compression::kAlways;
}

Writer::~Writer() = default;

void Writer::Write(std::span<const std::uint8_t> plain) {
    if (m->finished) ZRSTD::ThrowGeneral("A sealed file was written after its end.");
    m->sha.Update(plain.data(), plain.size());
    m->totals.plainSize += plain.size();
    if (m->decided) return m->Feed(plain);
    const std::size_t room = m->chunkSize - m->sample.size();
    const std::size_t take = std::min(room, plain.size());
    m->sample.insert(m->sample.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(take));
    if (take < plain.size()) {
        m->Decide();
        m->Feed(plain.subspan(take));
    }
}

SealedTotals Writer::Finish() {
    if (m->finished) ZRSTD::ThrowGeneral("A sealed file was finished twice.");
    if (!m->decided) m->Decide();
    if (m->zstd) m->Compress({}, ZSTD_e_end);
    m->SealChunk(m->pending, true);
    m->pending.clear();
    m->finished = true;
    m->totals.plainSha256 = m->sha.HexDigest();
    return m->totals;
}

// ---- reading ---------------------------------------------------------------

struct Reader::State {
    Source source;
    std::string name;
    Header header{};
    std::uint32_t chunkSize = 0;
    std::unique_ptr<ZRCMPWD::GcmKey> gcm;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> zstd;
    // Sealed bytes read ahead: one chunk and one byte more tell whether
    // the chunk is the last one.
    std::vector<std::uint8_t> in;
    // The plain (possibly compressed) bytes of the last authenticated chunk.
    ZRSTD::SecureBytes plain;
    std::size_t plainAt = 0;
    std::uint64_t index = 0;
    bool lastSeen = false;
    bool frameEnded = false;
    bool accepted = false;

    void Fill(std::size_t want) {
        while (in.size() < want) {
            const std::size_t had = in.size();
            in.resize(want);
            const std::size_t got = source({in.data() + had, want - had});
            in.resize(had + got);
            if (got == 0) return;
        }
    }

    void NextChunk() {
        const std::size_t whole = chunkSize + kTagSize;
        Fill(whole + 1);
        const bool last = in.size() <= whole;
        const std::size_t size = std::min(in.size(), whole);
        if (size < kTagSize) Damaged(name, "it is cut short after chunk " + std::to_string(index));
        const std::size_t bodySize = size - kTagSize;
        plain.resize(bodySize);
        const auto nonce = ChunkNonce(index, last);
        const bool ok = gcm->Open(nonce, header, {in.data(), bodySize},
                                  std::span<const std::uint8_t, kTagSize>(in.data() + bodySize, kTagSize), plain);
        if (!ok)
            Damaged(name, "chunk " + std::to_string(index) +
                              " fails its check (a changed byte, a chunk missing, out of order or from another file, "
                              "or a cut file)");
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        plainAt = 0;
        ++index;
        lastSeen = last;
    }
};

Reader::Reader(RunKey runKey, Source source, std::string name) : m(std::make_unique<State>()) {
    m->source = std::move(source);
    m->name = std::move(name);
    m->Fill(kHeaderSize);
    if (m->in.size() < kHeaderSize) Damaged(m->name, "it is too short for a sealed file");
    std::copy(m->in.begin(), m->in.begin() + kHeaderSize, m->header.begin());
    m->in.erase(m->in.begin(), m->in.begin() + kHeaderSize);
    m->chunkSize = CheckHeader(m->header, m->name);
    const FileKey key = DeriveFileKey(runKey, {&m->header[kFileIdAt], kFileIdSize});
    if (!ZRSTD::EqualInConstantTime(key.Check(), {&m->header[kCheckAt], kCheckSize}))
        Damaged(m->name, "it does not open with this backup's key (a file of another backup, or a changed header)");
    m->gcm = std::make_unique<ZRCMPWD::GcmKey>(key.Key());
    if (m->header[6] == kZstd) {
        m->zstd.reset(ZSTD_createDCtx());
        if (!m->zstd || ZSTD_isError(ZSTD_DCtx_setParameter(m->zstd.get(), ZSTD_d_windowLogMax, kMaxWindowLog)))
            ZRSTD::ThrowGeneral("Decompression could not be set up.");
    }
}

Reader::~Reader() = default;

bool Reader::Compressed() const noexcept { return m->zstd != nullptr; }

std::size_t Reader::Read(std::span<std::uint8_t> out) {
    if (out.empty()) ZRSTD::ThrowGeneral("A sealed file was read into an empty buffer.");
    for (;;) {
        if (m->accepted) return 0;
        if (m->zstd) {
            ZSTD_inBuffer input{m->plain.data(), m->plain.size(), m->plainAt};
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            const std::size_t r = ZSTD_decompressStream(m->zstd.get(), &output, &input);
            if (ZSTD_isError(r)) Damaged(m->name, "its compressed data do not decompress");
            // A call that takes and gives nothing reports on the next frame, not this one.
            if (input.pos != m->plainAt || output.pos > 0) m->frameEnded = r == 0;
            m->plainAt = input.pos;
            if (output.pos > 0) return output.pos;
            // No output from what is left: the chunk is used up.
        } else if (m->plainAt < m->plain.size()) {
            const std::size_t n = std::min(out.size(), m->plain.size() - m->plainAt);
            std::memcpy(out.data(), m->plain.data() + m->plainAt, n);
            m->plainAt += n;
            return n;
        }
        if (m->plainAt < m->plain.size()) continue;
        if (m->lastSeen) {
            if (m->zstd && !m->frameEnded) Damaged(m->name, "its compressed data end early");
            m->accepted = true;
            return 0;
        }
        m->NextChunk();
    }
}

bool LooksSealed(std::span<const std::uint8_t> start) {
    return start.size() >= sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), start.begin());
}

std::uint64_t CheckLayout(std::span<const std::uint8_t, kHeaderSize> header, std::uint64_t fileSize,
                          const std::string& name) {
    const std::uint64_t whole = CheckHeader(header, name) + std::uint64_t{kTagSize};
    if (fileSize < kHeaderSize + kTagSize) Damaged(name, "it is too short for a sealed file");
    const std::uint64_t body = fileSize - kHeaderSize;
    // Every chunk but the last is whole; the last holds at least its tag.
    const std::uint64_t chunks = (body + whole - 1) / whole;
    if (body - (chunks - 1) * whole < kTagSize) Damaged(name, "its size does not match whole chunks");
    return chunks;
}

}  // namespace ZRSEAL
