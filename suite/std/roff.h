// Text for manual pages, which man(1) formats with roff.
#pragma once

#include <string>
#include <string_view>

namespace ZRSTD {

// `text` as literal roff text: it prints as written, character for
// character, so that options and commands copied from the page work (a
// plain "-" may print as a hyphen, "'" as a curly quote), and a line that
// would begin with a control character is printed instead of being read as
// a request.
std::string RoffText(std::string_view text);

}  // namespace ZRSTD
