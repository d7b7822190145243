// The password used wherever a backup password would be empty, so a backup
// made without a password can be restored without one.
#pragma once

#include "std/secure.h"

namespace ZRBK {

// The suite's private string that replaces the built-in default password
// (kept sealed in <root>/etc/secrets.sqlite).
inline constexpr const char* kDefaultPasswordSetting = "ZRBACKUP_DefaultPassword";

// The private string kDefaultPasswordSetting when it is set and not empty,
// else the built-in value.
ZRSTD::SecureString DefaultPassword();

// The password a run uses: the one given, or the default password when it
// is empty (an empty option value, empty answers at the prompt, an empty
// line in a file, a task run without one). The one place that decides it.
ZRSTD::SecureString SettlePassword(ZRSTD::SecureString given);

}  // namespace ZRBK
