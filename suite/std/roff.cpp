#include "std/roff.h"

namespace ZRSTD {

std::string RoffText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    bool lineStart = true;
    for (char c : text) {
        // A control character at the start of a line; a quote there becomes
        // \(aq below, so only the period needs the zero-width guard.
        if (lineStart && c == '.') out += "\\&";
        switch (c) {
            case '\\': out += "\\e"; break;
            case '-': out += "\\-"; break;
            // Typographic glyphs otherwise: a curly quote, a modifier letter.
            case '\'': out += "\\(aq"; break;
            case '`': out += "\\(ga"; break;
            case '^': out += "\\(ha"; break;
            case '~': out += "\\(ti"; break;
            default: out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

}  // namespace ZRSTD
