// Serialised trees: our own tagged binary format (magic "ZRPT", format
// version, payload length and CRC-32). Reading treats every input as hostile:
// any damage gives ZRPAR 1043, never a crash or an unbounded allocation.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "par/params.h"

namespace ZRPAR {

// Limits that reading enforces (writing refuses trees beyond them with 1044).
inline constexpr int kMaxDepth = 64;
inline constexpr std::uint64_t kMaxSerializedSize = 4ull << 30;  // 4 GiB

// What reading may build, in bytes of memory estimated from what it
// allocates (a node for every value, a block for every nested tree, the
// bytes of long names, strings and byte blocks): at most kMaxTreeGrowth
// times the bytes read plus kTreeSlack, and never more than `maxMemory`.
// Real trees take under 30 times their size (a tree of one-letter flags);
// a tree of empty trees, two bytes each, would take 60 times: beyond the
// budget it is refused (1043) before the rest is built.
inline constexpr std::uint64_t kMaxTreeMemory = 128ull << 20;  // 128 MiB
inline constexpr std::uint64_t kMaxTreeGrowth = 48;
inline constexpr std::uint64_t kTreeSlack = 1ull << 20;

Binary SerializeToMemory(const Params& tree);
ParamsPtr DeserializeFromMemory(std::span<const std::uint8_t> data, std::uint64_t maxMemory = kMaxTreeMemory);

// Writes atomically: a temporary file beside `path`, flushed, then renamed.
// The file is created with `mode` (0600 for files that may hold secrets).
void SerializeToFile(const std::string& path, const Params& tree, unsigned mode = 0644);
// A missing or unreadable file raises the system error 1181 of "ZRSTD".
// The file may come from someone else (a backup folder): a link in its
// place, a pipe or a device is refused (1043) without waiting on it, and a
// file larger than `maxSize` before anything is allocated. The server-info
// file of a real server takes a few hundred KiB.
inline constexpr std::uint64_t kDefaultMaxFileSize = 64ull << 20;  // 64 MiB
ParamsPtr DeserializeFromFile(const std::string& path, std::uint64_t maxSize = kDefaultMaxFileSize);

}  // namespace ZRPAR
