// Small file-system operations of the suite, raising the system error 1181
// with the path on failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ZRSTD {

// Writes a file in one piece: a temporary file beside it, flushed to disk,
// then renamed over the old one and the folder flushed, so a reader sees the
// old or the new file, also after a power loss.
void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> data, unsigned mode = 0644);
void WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0644);
std::vector<std::uint8_t> ReadFile(const std::string& path);
// A file someone else may have put there (a backup folder): a link in its
// place, a pipe or a device is refused without waiting on it, and so is a
// file larger than `maxSize` (the general error 1184 naming it).
std::vector<std::uint8_t> ReadUntrustedFile(const std::string& path, std::uint64_t maxSize);

bool IfExists(const std::string& path);  // follows no link at the end
bool IsDirectory(const std::string& path);
bool IsDirectoryEmpty(const std::string& path);
// Deletes a file or a folder with all it holds; a missing path is fine.
void DeletePath(const std::string& path);

}  // namespace ZRSTD
