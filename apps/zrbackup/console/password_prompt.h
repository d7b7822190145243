#pragma once

#include <string>

#include "common/progress.h"
#include "std/secure.h"

namespace ZRBK {

// Asks twice for the backup password on the controlling terminal, without
// echo (a terminal that cannot be written is said to `reporter`). Two
// different answers raise message 19; empty answers are the
// caller's to settle (SettlePassword). The terminal's mode is put back on every way
// out, also when a signal ends the program during the prompt.
ZRSTD::SecureString AcquirePassword(Reporter& reporter);

// The password as the first line of a file that only its owner (this
// account or root) can read or write: never on a command line, so no other
// process sees it. A link, a special file or looser permissions are
// refused.
ZRSTD::SecureString ReadPasswordFile(const std::string& path);

// The password as the first line of standard input (a pipe from a secret
// store, a here-document).
ZRSTD::SecureString ReadPasswordStdin();

}  // namespace ZRBK
