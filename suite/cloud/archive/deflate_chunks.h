// A file's bytes deflated in independent chunks on a few threads, written
// out in order as one raw deflate stream. Each chunk starts afresh and ends
// on a full flush (the last one finishes the stream), so the chunks join
// into one valid stream whatever thread made them; the archive loses a
// little compression at each chunk's start, and gains a deflate that runs
// on every core. Memory stays a few chunks whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ZRCLOUD {

// Input bytes per chunk.
inline constexpr std::uint64_t kDeflateChunk = 1 << 20;

struct Deflated {
    std::uint32_t crc = 0;  // CRC-32 of the bytes read
    std::uint64_t size = 0;  // bytes of deflated stream written
};

// The zip format's CRC-32 of `size` bytes, continuing `crc` (0 to begin).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

// Reads the first `size` bytes of `fd` (the file `path`) and hands their
// raw deflate stream (level 1) to `out` in order. A file of one chunk is
// deflated on the calling thread. A file that ends before `size` bytes is
// the archive `archiveName`'s error; a read error is raised as it is. No
// thread outlives the call.
Deflated DeflateFile(int fd, std::uint64_t size, const std::string& path, const std::string& archiveName,
                     const std::function<void(const void*, std::size_t)>& out);

}  // namespace ZRCLOUD
