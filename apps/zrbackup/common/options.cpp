/*
 * Splits argv into options once, then answers lookups by scanning them and comparing names without
 * regard to case. Has looks for any match, while Value walks from the end, so the last option that
 * has a value wins.
 */
#include "common/options.h"

#include <strings.h>

namespace ZRBK {
namespace {

bool SameName(const std::string& option, std::string_view name) {
    return option.size() == name.size() && ::strncasecmp(option.c_str(), name.data(), name.size()) == 0;
}

}  // namespace

std::vector<CommandLineOption> SplitArguments(int argc, const char* const* argv) {
    std::vector<CommandLineOption> options;
    for (int i = 1; i < argc && argv[i]; ++i) {
        // "-x a b" gives x with a and b. "a -x" gives an unnamed option holding a, then x with no
        // values.
        if (argv[i][0] == '-')
            options.push_back({argv[i] + 1, {}});
        else if (options.empty())
            options.push_back({"", {argv[i]}});
        else
            options.back().values.push_back(argv[i]);
    }
    return options;
}

Options::Options(int argc, char** argv) : m_argc(argc), m_argv(argv), m_items(SplitArguments(argc, argv)) {}

bool Options::Has(std::string_view name) const {
    for (const auto& item : m_items)
        if (SameName(item.name, name)) return true;
    return false;
}

std::string Options::Value(std::string_view name) const {
    for (auto item = m_items.rbegin(); item != m_items.rend(); ++item)
        if (SameName(item->name, name) && !item->values.empty()) return item->values.front().c_str();
    return {};
}

}  // namespace ZRBK
