// The manual page zrsuite(1), made from the registered commands so that it
// and the usage that "zrsuite" prints list the same ones. The build writes
// it into the package.
#pragma once

#include <string>

namespace zrsuite {

// zrsuite(1) as roff source for man(1). `version` goes into the page's header.
std::string ManPage(const std::string& version);

}  // namespace zrsuite
