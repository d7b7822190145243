// The two-pass copy of a live tree: after the second pass the copy holds
// the tree as it is then, whatever changed after the record, and only
// what changed (or is in doubt) was copied again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "fs/tree_copy.h"
#include "fs/tree_sync.h"
#include "std/paths.h"
#include "support/run.h"
#include "support/tree_digest.h"

namespace {

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Digest(const std::string& root) { return zrtest::TreeDigest(root); }

TEST(TreeSync, TheSecondPassCopiesExactlyWhatChangedSinceTheRecord) {
    zrtest::TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    for (const char* d : {"a/b", "gone/deep", "becomes-file", "keep"}) ZRSTD::CreateDirectories(src + "/" + d);
    for (int i = 0; i < 20; ++i) Write(src + "/keep/f" + std::to_string(i), "kept " + std::to_string(i));
    for (const char* f : {"a/grows", "a/same-size", "a/b/renamed", "a/deleted", "gone/deep/x", "becomes-folder",
                          "a/chmod", "becomes-file/y"})
        Write(src + "/" + f, std::string("old ") + f);
    ASSERT_EQ(::symlink("a/grows", (src + "/link").c_str()), 0);
    // Stamps older than the record's doubt: what the second pass copies is
    // what the comparison found changed, nothing else.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));

    const ZRSTD::TreeRecord record = ZRSTD::RecordTree(src);
    ZRSTD::CopyPath(src, dst);

    struct Change {
        const char* what;
        std::function<void()> make;
        int copies;  // files and links the second pass must copy for it
    } changes[] = {
        {"a file grows", [&] { std::ofstream(src + "/a/grows", std::ios::app) << " and more"; }, 1},
        {"rewritten in place, same size, its time put back",
         [&] {
             struct stat before {};
             ::stat((src + "/a/same-size").c_str(), &before);
             const int fd = ::open((src + "/a/same-size").c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "NEW", 3, 0), 3);
             ::close(fd);
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, (src + "/a/same-size").c_str(), times, 0);
         },
         1},
        {"renamed", [&] { std::rename((src + "/a/b/renamed").c_str(), (src + "/a/b/renamed-to").c_str()); }, 1},
        {"deleted", [&] { ::unlink((src + "/a/deleted").c_str()); }, 0},
        {"a folder deleted", [&] { std::filesystem::remove_all(src + "/gone"); }, 0},
        {"a folder becomes a file",
         [&] {
             std::filesystem::remove_all(src + "/becomes-file");
             Write(src + "/becomes-file", "now a file");
         },
         1},
        {"a file becomes a folder",
         [&] {
             ::unlink((src + "/becomes-folder").c_str());
             ZRSTD::CreateDirectories(src + "/becomes-folder");
             Write(src + "/becomes-folder/inner", "inner");
         },
         1},
        {"a new tree appears",
         [&] {
             ZRSTD::CreateDirectories(src + "/new/deeper");
             Write(src + "/new/one", "1");
             Write(src + "/new/deeper/two", "2");
         },
         2},
        {"a link points elsewhere",
         [&] {
             ::unlink((src + "/link").c_str());
             ASSERT_EQ(::symlink("keep/f1", (src + "/link").c_str()), 0);
         },
         1},
        {"only the mode changes", [&] { ::chmod((src + "/a/chmod").c_str(), 0600); }, 1},
    };
    int expected = 0;
    for (auto& c : changes) {
        c.make();
        expected += c.copies;
    }
    ASSERT_NE(Digest(src), Digest(dst));

    const ZRSTD::TreeSyncStats stats = ZRSTD::SyncTree(src, dst, record);
    EXPECT_EQ(Digest(dst), Digest(src));
    EXPECT_EQ(stats.copied, static_cast<std::uint64_t>(expected));
    // The old name, the deleted file, the folder "gone", and the two
    // entries whose kind changed.
    EXPECT_EQ(stats.removed, 5u);
    struct stat root {}, copy {};
    ::stat(src.c_str(), &root);
    ::stat(dst.c_str(), &copy);
    EXPECT_EQ(copy.st_mtim.tv_sec, root.st_mtim.tv_sec);
}

// What was stamped just before the record may change again within the same
// stamp: it is copied again even though it looks the same. A root that
// appears after the record is copied whole; one that is gone empties the
// copy.
TEST(TreeSync, RecentStampsAreInDoubtAndRootsMayComeAndGo) {
    zrtest::TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    ZRSTD::CreateDirectories(src);
    Write(src + "/fresh", "fresh");
    ZRSTD::TreeRecord record = ZRSTD::RecordTree(src);
    ZRSTD::CopyPath(src, dst);
    EXPECT_EQ(ZRSTD::SyncTree(src, dst, record).copied, 1u);

    const std::string late = dir / "late", lateCopy = dir / "late-copy";
    record = ZRSTD::RecordTree(late);
    EXPECT_EQ(record.Entries(), 0u);
    ZRSTD::CreateDirectories(late + "/sub");
    Write(late + "/sub/file", "late");
    ZRSTD::SyncTree(late, lateCopy, record);
    EXPECT_EQ(Digest(lateCopy), Digest(late));

    record = ZRSTD::RecordTree(late);
    std::filesystem::remove_all(late);
    const auto stats = ZRSTD::SyncTree(late, lateCopy, record);
    EXPECT_EQ(stats.removed, 1u);
    EXPECT_TRUE(std::filesystem::is_empty(lateCopy));
}

}  // namespace
