#pragma once

#include <string>

namespace ZRSTD {
// A new random GUID as text, "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}".
std::string CreateGUIDString();
}
