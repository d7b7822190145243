// The server's secrets in a backup: key pairs, certificate files and their
// passwords travel in "certinfo.dat", protected with the run's password.
#pragma once

#include "request/run_request.h"

namespace ZRBK {

enum SecretsMode : int {
    kSecretsNormal = 0,     // backup: write "certinfo.dat"; restore: put the secrets back
    kSecretsCheckOnly = 1,  // restore only: verify the password and the file, write nothing
};

// Backs up or restores the secrets as the request says (bRestore, bCertOnly,
// wstrBackupPath, wstrSaveCertPswd). A wrong password raises message 1
// ("Invalid password") before anything is written.
void ProcessSecrets(const RunRequest& request, int mode);

}  // namespace ZRBK
