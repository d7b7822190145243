/*
 * Keeps the strings and null-terminated name lists that SectionEntry rows point to, in
 * forward_list nodes that never move, so the pointers stay valid for as long as the CMetaData
 * lives. Section lists are filled either from a built-in table or from the "md" tree, and ToParams
 * writes that tree back. A null value list means the whole section, and a list holding only the
 * terminator means none of its values. StoreCert writes one byte-block value to a file.
 */
#include "metadata/bkp_metadata.h"

#include "par/serialize.h"
#include "std/error.h"
#include "std/file.h"
#include "std/trace.h"

namespace ZRBK {

const char* CMetaData::Pool(std::string_view text) {
    // Each call adds a new copy, even of a string already pooled.
    m_strings.emplace_front(text);
    return m_strings.front().c_str();
}

const char* const* CMetaData::PoolList(const char* const* names) {
    if (!names) return nullptr;
    // The vector itself sits in a list node. Once filled it is never changed, so data() stays
    // valid.
    auto& list = m_lists.emplace_front();
    list.reserve(10);
    // Copies up to the terminating null, so an empty input gives a list of just {nullptr}.
    for (auto* p = names; *p; ++p) list.push_back(Pool(*p));
    list.push_back(nullptr);
    return list.data();
}

const char* const* CMetaData::PoolList(const std::vector<std::string>& names) {
    auto& list = m_lists.emplace_front();
    // Never returns null: an empty vector gives {nullptr}, not "whole section".
    list.reserve(std::max<std::size_t>(10, names.size() + 1));
    for (const auto& name : names) list.push_back(Pool(name));
    list.push_back(nullptr);
    return list.data();
}

void CMetaData::FillFromTable(std::span<const SectionEntry> rows, SectionList& list) {
    list.clear();
    list.reserve(rows.size());
    for (const auto& row : rows)
        list.push_back({Pool(row.product), Pool(row.version), Pool(row.section), PoolList(row.values)});
}

void CMetaData::FillVecSectionsFromParams(const ZRPAR::Params* tree, SectionList& list) {
    list.clear();
    if (!tree) return;
    const ZRPAR::Value* md = tree->Find("md");
    if (!md) return;
    const auto& elements = md->AsArray("md");
    list.reserve(elements.size());
    for (const auto& element : elements) {
        // Elements that are not trees carry nothing to restore.
        if (element.GetKind() != ZRPAR::Kind::Params) continue;
        const auto& entry = *element.AsParams();
        SectionEntry out{Pool(entry.GetString("p")), Pool(entry.GetString("v")), Pool(entry.GetString("s")), nullptr};
        // Without "c" the values stay null (the whole section). A "c" with no strings gives an
        // empty list.
        if (const ZRPAR::Value* c = entry.Find("c")) {
            std::vector<std::string> names;
            for (const auto& name : c->AsArray("c"))
                if (name.GetKind() == ZRPAR::Kind::String) names.push_back(name.AsString());
            out.values = PoolList(names);
        }
        list.push_back(out);
    }
}

ZRPAR::ParamsPtr ToParams(const SectionList& list) {
    ZRPAR::Array md;
    md.reserve(list.size());
    for (const auto& entry : list) {
        auto element = ZRPAR::Params::Create();
        element->Replace("p", std::string(entry.product));
        element->Replace("v", std::string(entry.version));
        element->Replace("s", std::string(entry.section));
        // Leaving out "c" for a null list lets FillVecSectionsFromParams read it back as a whole
        // section.
        if (entry.values) {
            ZRPAR::Array names;
            for (auto* p = entry.values; *p; ++p) names.emplace_back(std::string(*p));
            element->Replace("c", std::move(names));
        }
        md.emplace_back(element);
    }
    auto tree = ZRPAR::Params::Create();
    tree->Replace("md", std::move(md));
    return tree;
}

// A null list gives 0, and {"a", "b", nullptr} gives 2.
std::size_t CountValues(const char* const* values) {
    std::size_t n = 0;
    if (values)
        while (values[n]) ++n;
    return n;
}

void StoreCert(const ZRPAR::Value& value, const std::string& path) {
    ZRSTD::Trace(4, "ZRCERT", "szwName='{}', szwDefPathValue='{}'", path, path);
    // Certificate files may hold private keys: owner only.
    ZRSTD::WriteFileAtomically(path, value.AsBinary(path), 0600);
}

}  // namespace ZRBK
