// Case folding of protocol, account and settings text: ASCII letters only, whatever
// the process's locale (under a Turkish locale std::tolower leaves 'I' as
// it is).
#pragma once

#include <string>
#include <string_view>

namespace ZRSTD {

inline std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace ZRSTD
