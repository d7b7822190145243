// UTF-8 text and UTF-16 code units, for the few places where a format fixes
// UTF-16LE bytes (the key of the password protection, the older secrets
// file, passwords sealed as UTF-16). Malformed input raises an error whose
// text never quotes the input, since it is usually a password.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ZRCMPWD {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Code units as little-endian bytes, and back (an odd byte count is an error).
std::vector<std::uint8_t> ToUtf16LeBytes(std::u16string_view text);
std::u16string FromUtf16LeBytes(std::span<const std::uint8_t> bytes);

}  // namespace ZRCMPWD
