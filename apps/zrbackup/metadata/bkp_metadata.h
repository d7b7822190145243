// Which settings sections a backup holds, whole or value by value. At
// restore that record decides how each section is cleaned before the
// backed-up values are written back.
#pragma once

#include <forward_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "par/params.h"

namespace ZRBK {

// Product, version, section and the value names (a null-terminated list),
// or no list for the whole section. The strings belong to a CMetaData or to
// a built-in table.
struct SectionEntry {
    const char* product = nullptr;
    const char* version = nullptr;
    const char* section = nullptr;
    const char* const* values = nullptr;
};
using SectionList = std::vector<SectionEntry>;

// Owns the strings and value lists that section lists point to. Pooled
// strings never move, so those pointers stay valid until the owner ends.
class CMetaData {
public:
    virtual ~CMetaData() = default;

    const char* Pool(std::string_view text);
    // Null gives null; otherwise a pooled copy of the list, null-terminated.
    const char* const* PoolList(const char* const* names);
    const char* const* PoolList(const std::vector<std::string>& names);

    // Clears `list` and fills it from the rows of a built-in table.
    void FillFromTable(std::span<const SectionEntry> rows, SectionList& list);
    // Clears `list` and fills it from the tree form ("md"); a null tree or a
    // tree without "md" gives an empty list.
    void FillVecSectionsFromParams(const ZRPAR::Params* tree, SectionList& list);

private:
    std::forward_list<std::string> m_strings;
    std::forward_list<std::vector<const char*>> m_lists;
};

// The tree form: "md" = [{ "p", "v", "s", and "c" only when there is a list }].
ZRPAR::ParamsPtr ToParams(const SectionList& list);

// Number of names in a null-terminated list (0 for none).
std::size_t CountValues(const char* const* values);

// Writes a byte-block value to a file, replacing any file of that name.
void StoreCert(const ZRPAR::Value& value, const std::string& path);
}
