// The sealed form of a local backup: every file of the folder but the
// manifest and the files the caller keeps plain (the secrets, sealed under
// the password in a form of their own) is stored in the sealed file form
// (seal/sealed_file.h) under one key the run derives from the password's
// master key, and the manifest lists each with its plain size and hash. A
// restore opens every chunk into a folder of root's alone before it reads
// anything of the backup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "pwd/kdf.h"

namespace ZRBK {

// The plain size and hash of every file of `folder`, a sealed backup this
// run wrote: a file sealed as it was written (manifest/sealed_output.h) as
// that sealing recorded them; any other file, which a database server
// wrote itself, is sealed in place now: through a temporary beside it,
// renamed over it with its mode, owner and times, and the folders keep
// their times. `keepPlain` names top-level files left as they are.
SealedFiles SealBackupFolder(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys,
                             const std::vector<std::string>& keepPlain);

// What Unseal writes: every entry, or the one file `only` names (its path
// in the backup), written under its own name straight into the target.
// With `ownerOnly`, nothing written keeps a group or other permission bit:
// a copy handed to a person is for that person alone.
struct UnsealScope {
    std::string only;
    bool ownerOnly = false;
};

// Writes the plain form of `folder`, as `manifest` (signed, and already
// compared with the folder) lists it, into the empty folder `to`, which
// nobody but this run may write: every chunk of every sealed file opened,
// every file's plain size and hash checked, links made again as links
// (never followed). Modes, owners and times are the backup's. The first
// file that fails raises the general error naming it; nothing of that file
// is left, what came before it is the caller's to remove.
void Unseal(const std::string& folder, const Manifest& manifest, std::string_view password, ZRCMPWD::RunKeys& keys,
            const std::string& to, const UnsealScope& scope = {});

// What can be seen of a sealed file without the key: its header, and a
// size that whole chunks and a last one explain. `path` names it in traces.
bool IsWholeSealedFile(int dirFd, const char* name, const std::string& path);

// Whether the file at `path` begins as a sealed file does. Only a backup
// with a manifest holds sealed files: one that holds them without a
// manifest did not finish, or lost its manifest.
bool LooksSealedFile(const std::string& path) noexcept;

}  // namespace ZRBK
