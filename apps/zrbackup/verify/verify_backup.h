// Checks a backup folder without writing anything: its manifest (signature
// under the password, every file present with its size and hash, nothing
// else in the folder), its server-info file, its secrets (the password
// opens them) and its database file (complete). The restore runs these
// checks before its first write; "-verify" runs them alone.
#pragma once

#include <string>
#include <vector>

#include "request/run_request.h"

namespace ZRBK {

struct PartCheck {
    std::string part;    // "manifest", "srvinfo.dat", "certinfo.dat", "orvsqldb.bkp", "data folder 'Internal'", ...
    bool ok = true;
    std::string detail;  // why it failed, or a note
};

struct VerifyResult {
    std::vector<PartCheck> parts;
    bool wrongPassword = false;  // the password opens neither the manifest nor the secrets
    bool hasManifest = false;
    bool Sound() const;
    // The first failing part's text, for an error message.
    std::string FirstProblem() const;
};

// Checks the backup in `request.wstrBackupPath` with `request.wstrSaveCertPswd`
// (`bCertOnly`: a certificate-only backup). Never raises for a damaged
// backup: it reports what it found.
VerifyResult VerifyBackup(const RunRequest& request);

// The restore's gate: raises "Invalid password" (message 1) for a wrong
// password, else the damaged-backup message naming the first failing part;
// prints the warning line for a backup without a manifest.
void CheckBackupBeforeRestore(const RunRequest& request);

// "-verify": prints one line a part and the verdict; raises the damaged-
// backup error (or "Invalid password") when the backup is not sound.
void RunVerify(const RunRequest& request);

}  // namespace ZRBK
