// The layer pictures of docs/design.md against the build's own lists of
// layers (apps/zrbackup/CMakeLists.txt, suite/CMakeLists.txt): the pictures
// are what a newcomer reads first, so they must not drift from what the
// build enforces.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Each layer and the layers it names, from the lines of `cmake` that call
// `function`: FUNCTION(NAME [USES ...] [LIBS ...]), and zr_layer_tree(NAME "a;b").
std::map<std::string, std::vector<std::string>> BuildLayers(const std::string& cmake, const std::string& function) {
    std::map<std::string, std::vector<std::string>> layers;
    const std::regex layer("^" + function + R"re(\((\w+)(?: USES ([\w ]+?))?(?: LIBS [^)]*)?\))re");
    const std::regex tree(R"re(^zr_layer_tree\((\w+) "?([\w;]+)"?\))re");
    std::istringstream lines(ReadSource(cmake));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, layer)) {
            layers[m[1]] = Words(m[2]);
        } else if (std::regex_search(line, m, tree)) {
            std::string uses = m[2];
            for (char& c : uses)
                if (c == ';') c = ' ';
            layers[m[1]] = Words(uses);
        }
    }
    return layers;
}

// The rows of the picture under `heading` in docs/design.md, from the top,
// each the folders drawn on it: the words at the start of a row that name
// a layer.
std::vector<std::vector<std::string>> PictureRows(const std::string& heading,
                                                  const std::map<std::string, std::vector<std::string>>& layers) {
    const std::string design = ReadSource("docs/design.md");
    const size_t at = design.find(heading);
    EXPECT_NE(at, std::string::npos) << "docs/design.md has no section " << heading;
    const size_t open = design.find("```\n", at);
    const size_t close = design.find("```", open + 4);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(design.substr(open + 4, close - open - 4));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        for (const auto& word : Words(line)) {
            if (!layers.count(word)) break;
            row.push_back(word);
        }
        rows.push_back(row);
    }
    return rows;
}

// Both pictures: the program's (apps/zrbackup) and the suite's (suite/).
struct LayerList {
    const char* cmake;
    const char* function;
    const char* heading;
    size_t atLeast;  // fewer layers read means the list was not understood
};

TEST(Layers, TheDesignPictureDrawsEveryLayerAboveWhatItUses) {
    const LayerList lists[] = {
        {"apps/zrbackup/CMakeLists.txt", "zr_layer", "## The program's layers", 20},
        {"suite/CMakeLists.txt", "zr_suite_layer", "## The suite's layers", 10},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.heading);
        const auto layers = BuildLayers(list.cmake, list.function);
        ASSERT_GE(layers.size(), list.atLeast) << "the build's layer list was not read";
        const auto rows = PictureRows(list.heading, layers);
        std::map<std::string, size_t> rowOf;
        for (size_t i = 0; i < rows.size(); ++i)
            for (const auto& name : rows[i]) {
                EXPECT_FALSE(rowOf.count(name)) << name << " is drawn twice";
                rowOf[name] = i;
            }
        for (const auto& [name, uses] : layers) {
            ASSERT_TRUE(rowOf.count(name)) << name << " is not drawn in docs/design.md";
            for (const auto& used : uses) {
                ASSERT_TRUE(rowOf.count(used)) << used << " is not drawn in docs/design.md";
                EXPECT_LT(rowOf[name], rowOf[used]) << name << " uses " << used << " but is not drawn above it";
            }
        }
    }
}

}  // namespace
