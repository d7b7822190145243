// The SHA-256 of files as this process wrote them, so that a manifest made
// right after need not read them back. A hash is kept under what identifies
// the file as written: its device, inode, size and change and modification
// times, taken once the file was complete. Any later write, truncation,
// change of mode or replacement of the file changes one of them, and the
// hash is then no longer found: the reader hashes the file itself.
//
// A file written sealed (seal/sealed_file.h) is kept the same way with the
// size and hash of the plain data it was given, which cannot be read back
// without the key: it is the manifest's record of that file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ZRSTD {

// Records the hash of the file `written` describes (its fstat once complete).
void RecordWrittenHash(const struct stat& written, std::string sha256);
// The hash recorded for the file `now` describes, if it is still as written.
std::optional<std::string> FindWrittenHash(const struct stat& now);

struct SealedWrite {
    std::uint64_t plainSize = 0;
    std::string plainSha256;
};
// Records what the sealed file `written` describes (its fstat once
// complete) holds.
void RecordSealedWrite(const struct stat& written, SealedWrite plain);
// What was recorded for the sealed file `now` describes, if it is still as
// written.
std::optional<SealedWrite> FindSealedWrite(const struct stat& now);

// Drops every record, plain and sealed (a manifest was written).
void ForgetWrittenHashes();

}  // namespace ZRSTD
