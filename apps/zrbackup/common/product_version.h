// Product versions as the suite compares them: "a.b.c.d" packed into 64
// bits, first part highest.
#pragma once

#include <cstdint>
#include <string_view>

namespace ZRBK {

// Three parts count as four, parts after the fourth are ignored, non-digits
// read as 0; parts are not clipped to 16 bits.
std::uint64_t ParseProductVersion(std::string_view text);

}  // namespace ZRBK
