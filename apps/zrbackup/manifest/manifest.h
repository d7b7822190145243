// The manifest of a backup: the list of everything the backup holds (path,
// type, mode, size, SHA-256 of each file, target of each link), written as
// the very last step of a backup and signed with a key derived from the
// backup password. A folder without a valid manifest is not a complete
// backup: a run that was killed or failed never leaves one.
//
// The file is text, one record a line, fields separated by one blank, every
// byte of a field that could break that (blanks, control characters, "%",
// bytes above 0x7E) written as "%XX":
//
//     ZRBACKUP-MANIFEST 1
//     tool zrbackup 1.0.0
//     created 2026-12-13T05:06:41Z
//     kdf argon2id 19 <passes> <KiB> <lanes> <salt, hex>
//     form sealed                  (a sealed backup only)
//     entries <count>
//     d <mode> - - <path>
//     f <mode> <size> <sha256> <path>
//     s <mode> <size> <sha256> <path>
//     l <mode> - - <path> <target>
//     hmac-sha256 <hex>
//
// An "s" record is a file stored in the sealed form (manifest/sealed_backup.h):
// its size and hash are those of the plain data, which only the password
// can show; the file on disk must be a whole sealed file.
//
// Entries are sorted by path (byte order), each folder before what it
// holds. The signature is HMAC-SHA-256 over every byte before the last
// line, under the key "zrbackup manifest v1" derived from the password.
// The run's keys (`keys`) derive the master key once for the manifest and
// the secrets: a backup signs with the parameters and salt its secrets
// were sealed with, and a restore whose secrets name the same parameters
// reuses the key it derived for the manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pwd/kdf.h"

namespace ZRBK {

inline constexpr const char* kManifestFile = "zrbackup.manifest";
// This program's version, as its manifests name it ("1.0.0").
const char* ProgramVersion();
// The value "srvinfo.dat" of a backup made with a manifest carries, so a
// folder whose manifest is missing is known to be unfinished, not old.
inline constexpr const char* kManifestMarker = "ZRBKP_VAL_MANIFEST";

struct ManifestEntry {
    char type = 0;  // 'f' file, 's' sealed file, 'd' folder, 'l' link
    unsigned mode = 0;
    std::uint64_t size = 0;
    std::string sha256;  // files
    std::string path;    // relative to the backup folder
    std::string target;  // links
};

struct Manifest {
    std::string tool;
    std::string created;
    ZRCMPWD::KdfParams kdf;
    bool sealed = false;  // the files besides the secrets are sealed
    std::vector<ManifestEntry> entries;
};

// The plain size and hash of each sealed file of a folder, by its path.
struct PlainFacts {
    std::uint64_t size = 0;
    std::string sha256;
};
using SealedFiles = std::map<std::string, PlainFacts>;

// Syncs everything in `folder` to disk, lists and hashes it, and writes the
// manifest atomically (a temporary name, synced, renamed, the folder
// synced). A pipe, socket or device in the folder fails it. With `sealed`,
// the manifest names the sealed form and lists those files as sealed.
void WriteManifest(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys,
                   const SealedFiles* sealed = nullptr);

// What a folder's manifest file says before any of it is trusted.
struct ManifestRead {
    bool present = false;        // the folder has a manifest file
    bool signatureValid = false; // it is signed under the given password
    Manifest manifest;           // parsed only when the signature is valid
};

// Reads the manifest of `folder`. A file that is not a manifest at all
// (damaged header, absurd key-derivation parameters, too large) raises
// ZRSTD 1184 naming it; a signature that does not match leaves
// `signatureValid` false (a wrong password or an altered manifest: the
// caller tells them apart). A signed manifest whose records are malformed
// raises ZRSTD 1184.
ManifestRead ReadManifest(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys);

// Far beyond any real backup's manifest (a million entries take about
// 150 MB), small enough that a hostile file cannot exhaust memory.
inline constexpr std::uint64_t kMaxManifestSize = 256ull << 20;
// Two million files and folders: about 300 MB of text, more than the
// largest manifest read; a signed manifest that lists more is refused
// before its entries take memory.
inline constexpr std::uint64_t kMaxManifestEntries = 2'000'000;

// Whether `text` (the bytes of a manifest, from `where`) is signed under
// `password`: its key-derivation parameters within bounds and its
// signature matching. A malformed text is not signed. Never raises.
bool IsSignedManifest(const std::string& where, const std::string& text, std::string_view password,
                      ZRCMPWD::RunKeys& keys);
// The same for the manifest of `folder`; false when it has none.
bool HasSignedManifest(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys);

// Whether the manifest of `folder` names the sealed form, read before its
// signature is checked: for what can be told without the password.
bool ManifestNamesSealedForm(const std::string& folder);

// Compares the folder with its manifest: every listed entry present with
// its type, size, hash and link target, and nothing else in the folder. A
// sealed file's contents need the password: here only its layout is checked.
// Returns the problems found, one text each ("orvsqldb.bkp: its content
// differs from the manifest"); empty when the folder matches. A file this
// process wrote with a recorded hash (fs/written_hashes.h) is not read again.
struct ManifestCheckScope {
    // Only the paths this takes are compared (all when empty): the part of
    // a backup that a copy holds.
    std::function<bool(const std::string&)> covers;
    // Files whose content is not read (their size still is compared): a
    // copy hashes them as it takes them.
    std::function<bool(const std::string&)> hashedElsewhere;
};
std::vector<std::string> CheckAgainstManifest(const std::string& folder, const Manifest& manifest,
                                              const ManifestCheckScope& scope = {});

}  // namespace ZRBK
