// A walk over the data folders of a running server: the services remove and
// rename files while the walk lists and visits them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fs/tree_walk.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "support/run.h"

namespace {

using ZRSTD::Vanished;

struct Change {
    const char* name;
    // Done to the tree when the walk visits "a", after "b" and "c" were listed.
    void (*apply)(const std::string& root);
    std::vector<std::string> visitedWhenSkipped;
};

const Change kChanges[] = {
    {"FileRemoved", [](const std::string& root) { ::unlink((root + "/b").c_str()); }, {"a", "c", "c/d"}},
    {"FolderRemoved", [](const std::string& root) { ZRSTD::DeletePath(root + "/c"); }, {"a", "b"}},
};

class TreeWalk : public ::testing::TestWithParam<Change> {
protected:
    void SetUp() override {
        ZRSTD::WriteFileAtomically(m_root / "a", "1", 0600);
        ZRSTD::WriteFileAtomically(m_root / "b", "22", 0600);
        ZRSTD::CreateDirectories(m_root / "c", 0700);
        ZRSTD::WriteFileAtomically(m_root / "c/d", "333", 0600);
    }
    std::vector<std::string> Walk(Vanished vanished) {
        std::vector<std::string> visited;
        ZRSTD::WalkTree(
            m_root.Path(),
            [&](const ZRSTD::TreeEntry& e) {
                visited.push_back(e.path);
                if (e.path == "a") GetParam().apply(m_root.Path());
            },
            vanished);
        return visited;
    }
    zrtest::TempDir m_root;
};

TEST_P(TreeWalk, AnEntryGoneSinceTheListingIsSkippedOnlyWhenAsked) {
    EXPECT_EQ(Walk(Vanished::kSkip), GetParam().visitedWhenSkipped);
    SetUp();  // the tree again, as it was
    EXPECT_THROW(Walk(Vanished::kFail), ZRSTD::Error);
}

INSTANTIATE_TEST_SUITE_P(Changes, TreeWalk, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
