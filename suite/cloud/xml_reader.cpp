/*
 * Finds elements by scanning the text for their opening and closing tags, with no parser. It
 * decodes the five named entities and numeric references, and escapes text for element content.
 * XmlText decodes the first element that XmlElements finds. The views XmlElements returns point
 * into the caller's text, which must outlive them.
 */
#include "cloud/xml_reader.h"

#include <cstdlib>

namespace ZRCLOUD {
namespace {

// Writes the code point as one to four UTF-8 bytes chosen by its range; a value of 0x110000 or
// more appends nothing. Example: 233 gives the bytes 0xC3 0xA9.
void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::vector<std::string_view> XmlElements(std::string_view xml, std::string_view tag) {
    std::vector<std::string_view> found;
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag) + ">";
    size_t pos = 0;
    while ((pos = xml.find(open, pos)) != std::string_view::npos) {
        size_t after = pos + open.size();
        if (after >= xml.size()) break;
        char next = xml[after];
        // Only '>', '/' or a blank may follow the name, so searching for "Key" skips
        // "<KeyMarker>".
        if (next != '>' && next != ' ' && next != '/' && next != '\t' && next != '\r' && next != '\n') {
            pos = after;  // a longer name that starts the same
            continue;
        }
        // Any attributes between the name and '>' are passed over; a missing '>' or closing tag
        // stops the search and keeps what was found so far.
        size_t end = xml.find('>', after);
        if (end == std::string_view::npos) break;
        if (xml[end - 1] == '/') {
            found.push_back(std::string_view());
            pos = end + 1;
            continue;
        }
        size_t stop = xml.find(close, end + 1);
        if (stop == std::string_view::npos) break;
        found.push_back(xml.substr(end + 1, stop - end - 1));
        pos = stop + close.size();
    }
    return found;
}

std::string XmlText(std::string_view xml, std::string_view tag) {
    auto elements = XmlElements(xml, tag);
    return elements.empty() ? std::string() : XmlDecode(elements.front());
}

std::string XmlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t semi = text.find(';', i);
        // An '&' with no ';' within ten characters is copied as it is, as is any unknown or
        // malformed reference, and copying resumes at the next character.
        if (semi == std::string_view::npos || semi - i > 10) {
            out += text[i];
            continue;
        }
        std::string_view name = text.substr(i + 1, semi - i - 1);
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // A leading "x" selects hex digits after it, otherwise decimal, so "&#65;" and
            // "&#x41;" both give code point 65. No digits, or characters left over after them,
            // keep the '&' literal.
            std::string digits(name.substr(name[1] == 'x' ? 2 : 1));
            char* end = nullptr;
            unsigned long cp = std::strtoul(digits.c_str(), &end, name[1] == 'x' ? 16 : 10);
            if (digits.empty() || *end != '\0') {
                out += text[i];
                continue;
            }
            AppendUtf8(out, cp);
        } else {
            out += text[i];
            continue;
        }
        // Jumping to the ';' skips the reference's text once its decoded form has been added.
        i = semi;
    }
    return out;
}

// Escapes '&', '<', '>' and '"'; an apostrophe passes unchanged.
std::string XmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace ZRCLOUD
