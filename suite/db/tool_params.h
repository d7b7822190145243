// Connection settings handed to the suite's database tools on their command
// line: the serialised tree in Base64. The password in it is always the
// locally protected form, so a process list never shows it in the clear.
#pragma once

#include <string>
#include <string_view>

#include "par/params.h"

namespace ZRDB {

std::string EncodeToolParams(const ZRPAR::Params& connectionParams);
// Text that is not Base64 or not a serialised tree raises an error of
// module "ZRPAR" (1043) or ZRSTD 1192.
ZRPAR::ParamsPtr DecodeToolParams(std::string_view text);

}  // namespace ZRDB
