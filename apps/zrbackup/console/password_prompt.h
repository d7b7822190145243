#pragma once

#include "request/secure_string.h"

namespace ZRBK {

// Asks twice for the backup password on the controlling terminal, without
// echo. An empty answer stands for the default password; two different
// answers raise message 19. The terminal's mode is put back on every way
// out, also when a signal ends the program during the prompt.
SecureString AcquirePassword();

}  // namespace ZRBK
