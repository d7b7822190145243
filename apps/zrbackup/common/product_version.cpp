/*
 * Packs a dotted version into 64 bits, 16 bits per part, with the last part in the lowest bits.
 */
#include "common/product_version.h"

#include <vector>

namespace ZRBK {

std::uint64_t ParseProductVersion(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (parts.size() < 4) {
        size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (text.empty()) return 0;
    // "10.2.3" gains a fourth part 0 and packs as 10<<48 | 2<<32 | 3<<16. Two parts "1.2" pack as
    // 1<<16 | 2.
    if (parts.size() == 3) parts.emplace_back("0");
    std::uint64_t result = 0;
    const size_t n = parts.size();
    for (size_t k = 0; k < n; ++k) {
        std::uint64_t number = 0;
        for (char c : parts[n - 1 - k]) {
            // Digits are read up to the first non-digit, so "12a" counts as 12 and "a" as 0.
            if (c < '0' || c > '9') break;
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Parts are not clipped to 16 bits, as the suite's readers expect.
        result |= number << (16 * k);
    }
    return result;
}

}  // namespace ZRBK
