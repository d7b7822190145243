// The SHA-256 of files as this process wrote them, so that a manifest made
// right after need not read them back. A hash is kept under what identifies
// the file as written: its device, inode, size and change and modification
// times, taken once the file was complete. Any later write, truncation,
// change of mode or replacement of the file changes one of them, and the
// hash is then no longer found: the reader hashes the file itself.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace ZRSTD {

// Records the hash of the file `written` describes (its fstat once complete).
void RecordWrittenHash(const struct stat& written, std::string sha256);
// The hash recorded for the file `now` describes, if it is still as written.
std::optional<std::string> FindWrittenHash(const struct stat& now);
// Drops every recorded hash (a manifest was written).
void ForgetWrittenHashes();

}  // namespace ZRSTD
