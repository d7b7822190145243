// The server's secrets in a backup: key pairs, certificate files and their
// passwords travel in "certinfo.dat", protected with the run's password.
#pragma once

#include <string>

#include "common/progress.h"
#include "request/resolved_run.h"

namespace ZRBK {

enum SecretsMode : int {
    kSecretsNormal = 0,     // backup: write "certinfo.dat"; restore: put the secrets back
    kSecretsCheckOnly = 1,  // restore only: verify the password and the file, write nothing
};

// The server flag that makes a backup write "certinfo.dat" in the RC4 form
// (no salt, no key stretching) for a peer that reads nothing newer; off by
// default. Restores read every form whatever it says.
inline constexpr const char* kCertInfoRc4Flag = "ZRBACKUP_CertInfoRc4";

// What the secrets read of a run besides its place and its password.
struct SecretsOptions {
    bool certOnly = false;    // a certificate-only run
    bool sealed = false;      // the backup seals its files: never the RC4 form
    std::string cloudBackup;  // a cloud backup's "storage:folder"; empty for a folder
};

// Backs up (into `place.folder`) or restores (from it) the secrets, under
// `secret`. Before anything is written,
// a wrong password raises message 1 ("Invalid password"), and a damaged
// file, or one that names a secret the server does not keep, an error
// naming the file. A backup protected with the default password (one made
// without a password) warns on the console and in the event log.
void ProcessSecrets(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                    const SecretsOptions& options, int mode);

}  // namespace ZRBK
