// Reading the services' small XML answers (listings, upload ids, errors).
// The answers have a fixed, shallow shape, so elements are found by name;
// their text comes back with the XML entities decoded. An answer is
// untrusted input: anything malformed simply yields no element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ZRCLOUD {

// The raw content of every <tag>...</tag> (or <tag/>) in `xml`, in order.
std::vector<std::string_view> XmlElements(std::string_view xml, std::string_view tag);
// The decoded text of the first such element, empty when there is none.
std::string XmlText(std::string_view xml, std::string_view tag);
// Decodes &amp; &lt; &gt; &quot; &apos; and numeric character references.
std::string XmlDecode(std::string_view text);
// Escapes text for an element's content.
std::string XmlEscape(std::string_view text);

}  // namespace ZRCLOUD
