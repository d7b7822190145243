// The server's secrets in a backup: key pairs, certificate files and their
// passwords travel in "certinfo.dat", protected with the run's password.
#pragma once

#include "request/run_request.h"

namespace ZRBK {

enum SecretsMode : int {
    kSecretsNormal = 0,     // backup: write "certinfo.dat"; restore: put the secrets back
    kSecretsCheckOnly = 1,  // restore only: verify the password and the file, write nothing
};

// The server flag that makes a backup write "certinfo.dat" in the RC4 form
// (no salt, no key stretching) for a peer that reads nothing newer; off by
// default. Restores read every form whatever it says.
inline constexpr const char* kCertInfoRc4Flag = "ZRBACKUP_CertInfoRc4";

// Backs up or restores the secrets as the request says (bRestore, bCertOnly,
// wstrBackupPath, wstrSaveCertPswd, pRunKeys). Before anything is written,
// a wrong password raises message 1 ("Invalid password"), and a damaged
// file, or one that names a secret the server does not keep, an error
// naming the file. A backup protected with the default password (one made
// without a password) warns on the console and in the event log.
void ProcessSecrets(const RunRequest& request, int mode);

}  // namespace ZRBK
