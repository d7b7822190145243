// Checks a backup folder without writing anything: its manifest (signature
// under the password, every file present with its size and hash, nothing
// else in the folder), its server-info file, its secrets (the password
// opens them) and its database file (complete). The restore runs these
// checks before its first write; "-verify" runs them alone. The manifest
// comes first and the checks stop at the first failure: what a folder
// holds is read only once the manifest vouches for it, and a crafted file
// costs no more than the check that refuses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/progress.h"
#include "manifest/checked_copy.h"
#include "request/resolved_run.h"

namespace ZRBK {

// What the checks read of a run besides its password.
struct VerifyRun {
    std::string folder;          // the backup
    bool certOnly = false;       // a certificate-only backup
    bool allowUnsigned = false;  // a backup without a manifest may be taken (with a warning)
    // A restore's: a plain backup is checked as it is copied into a checked
    // copy, which the restore then reads, not in place (as a sealed one
    // always is).
    bool checkedCopy = false;
};

struct PartCheck {
    std::string part;    // "manifest", "srvinfo.dat", "certinfo.dat", "orvsqldb.bkp", "data folder 'Internal'", ...
    bool ok = true;
    std::string detail;  // why it failed, or a note
};

struct VerifyResult {
    std::vector<PartCheck> parts;
    bool wrongPassword = false;  // the password opens neither the manifest nor the secrets
    bool hasManifest = false;
    // No manifest (and no sign of a backup that did not finish): made by an
    // older version, or its manifest was removed. Refused unless the
    // run allows it (`allowUnsigned`); then the other checks run.
    bool isUnsigned = false;
    // A sealed backup checked without its password (the run has the
    // default one): its structure only.
    bool structureOnly = false;
    // The checked copy of the whole backup, which the later checks read.
    std::shared_ptr<CheckedCopy> checked;
    bool Sound() const;
    // The first failing part's text, for an error message.
    std::string FirstProblem() const;
};

// Checks the backup in `run.folder` with the password of `secret`. Never
// raises for a damaged backup: it reports what it found.
VerifyResult VerifyBackup(Reporter& reporter, const VerifyRun& run, const RunSecret& secret);

// The restore's gate: raises "Invalid password" (message 1) for a wrong
// password (a sealed backup needs its own), the unsigned-backup message
// (result code 5) for a backup without a manifest that the run does
// not allow, else the damaged-backup message naming the first failing
// part. An allowed unsigned backup gets a warning line and a warning
// event. The checked copy is returned (of a plain backup only with
// `checkedCopy`; none without a manifest): the restore reads it.
std::shared_ptr<CheckedCopy> CheckBackupBeforeRestore(Reporter& reporter, const VerifyRun& run,
                                                      const RunSecret& secret);

// "-verify": prints one line a part and the verdict; raises the damaged-
// backup error (or "Invalid password") when the backup is not sound.
// `seen`, when given, receives what was checked.
void RunVerify(Reporter& reporter, const VerifyRun& run, const RunSecret& secret, VerifyResult* seen = nullptr);

}  // namespace ZRBK
