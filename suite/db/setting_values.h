// Reading single values of a set of connection settings. Errors name the
// value, never its content (it may be a password).
#pragma once

#include <string>

#include "par/params.h"

namespace ZRDB {

// A text value; absent gives "". Another kind of value raises ZRSTD 1192.
std::string ReadTextSetting(const ZRPAR::Params& params, const char* name);

// A port number (an integer from 0 to 65535); absent gives 0.
unsigned ReadPortSetting(const ZRPAR::Params& params, const char* name);

// A password: locally protected bytes holding UTF-16 code units, as the
// suite keeps passwords in its settings, or plain text. Absent gives "".
void ReadPasswordSetting(const ZRPAR::Params& params, const char* name, std::string& out);

}  // namespace ZRDB
