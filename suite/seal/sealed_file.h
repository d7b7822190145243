// The sealed form of a backup's files: compressed (zstd, when a sample of
// the data shrinks), then encrypted and authenticated (AES-256-GCM) in
// chunks under a key of the file's own, derived from the run's key and a
// random file id kept in the header. Each chunk's nonce carries its index
// and whether it is the last one, and each chunk authenticates the header:
// a changed, reordered, dropped or foreign chunk and a cut file all fail.
// The reader hands out only bytes of chunks it has authenticated and
// accepts a file only at its authenticated last chunk. The layout is in
// docs/secrets.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace ZRSEAL {

inline constexpr std::size_t kRunKeySize = 32;
inline constexpr std::size_t kHeaderSize = 44;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint32_t kDefaultChunkSize = 64 * 1024;

using RunKey = std::span<const std::uint8_t, kRunKeySize>;
// Takes all the bytes it is given, or throws.
using Sink = std::function<void(std::span<const std::uint8_t>)>;
// Fills up to the span's size and returns how much it filled: 0 only at
// the end of the data.
using Source = std::function<std::size_t(std::span<std::uint8_t>)>;

// What a sealed file holds, for the manifest.
struct SealedTotals {
    std::uint64_t plainSize = 0;
    std::uint64_t sealedSize = 0;
    std::string plainSha256;  // lower-case hexadecimal
    bool compressed = false;
};

// Whether a writer compresses: when a sample of the data (the first
// chunk's worth) shrinks, or always, for data that are a mix whose first
// bytes tell little (a database dump, whose first block may be a table of
// random bytes); zstd keeps the parts that do not shrink as they are.
enum class Compression { kBySample, kAlways };

class Writer {
public:
    // Nothing reaches `sink` before the first chunk's worth of data or
    // Finish: the header names the compression, decided on that sample.
    explicit Writer(RunKey runKey, Sink sink, std::uint32_t chunkSize = kDefaultChunkSize,
                    Compression compression = Compression::kBySample);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Write(std::span<const std::uint8_t> plain);
    // Seals what is left as the last chunk. The file is complete only
    // after this call; a writer dropped before it leaves a file that no
    // reader accepts.
    SealedTotals Finish();

private:
    struct State;
    std::unique_ptr<State> m;
};

class Reader {
public:
    // `name` names the file in errors.
    Reader(RunKey runKey, Source source, std::string name);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Up to `out.size()` (not 0) bytes of authenticated plain data; 0 once
    // the file was read to its authenticated last chunk. Anything wrong
    // (a damaged header or chunk, a cut file, another key) raises ZRSTD
    // 1184 naming the file before a byte of the failing chunk is given out.
    std::size_t Read(std::span<std::uint8_t> out);
    bool Compressed() const noexcept;

private:
    struct State;
    std::unique_ptr<State> m;
};

// True when `start` (a file's first bytes) begins with the sealed form's
// magic: a reader of a backup tells sealed files from plain ones by it.
bool LooksSealed(std::span<const std::uint8_t> start);

// What can be checked without the key: the header's magic, version,
// algorithms and chunk size, and a file size that whole chunks and one
// last chunk explain. Returns the number of chunks; raises ZRSTD 1184
// naming `name` otherwise.
std::uint64_t CheckLayout(std::span<const std::uint8_t, kHeaderSize> header, std::uint64_t fileSize,
                          const std::string& name);

}  // namespace ZRSEAL
