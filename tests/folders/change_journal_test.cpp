// The second pass guided by the change journal, on loop-mounted ext4 and
// XFS with the kernel's own fanotify: each kind of change made after the
// first pass is named by the journal and in the copy, while the entries
// nobody touched are not even looked at; where the journal cannot tell (its
// queue overflowed) the tree is compared whole, with the same result; a
// file mapped shared and writable is copied again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "fs/change_journal.h"
#include "fs/tree_copy.h"
#include "fs/tree_sync.h"
#include "snapshot/loop_volume.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "support/tree_digest.h"

namespace {

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

class ChangeJournalTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        volume.emplace(GetParam(), dir / "vol", std::string(GetParam()) == "xfs" ? 320 : 256);
        ZR_MOUNT_OR_SKIP(*volume);
    }

    // A tree of 200 files nobody touches, two busy folders and a folder
    // outside it on the same file system.
    std::string MakeTree(const std::string& name) {
        const std::string tree = volume->MountPoint() + "/" + name;
        for (int d = 0; d < 10; ++d) {
            ZRSTD::CreateDirectories(tree + "/keep/d" + std::to_string(d));
            for (int f = 0; f < 20; ++f)
                Write(tree + "/keep/d" + std::to_string(d) + "/f" + std::to_string(f), "kept " + std::to_string(f));
        }
        ZRSTD::CreateDirectories(tree + "/a");
        ZRSTD::CreateDirectories(tree + "/b");
        for (int f = 0; f < 6; ++f) Write(tree + "/a/f" + std::to_string(f), "file " + std::to_string(f));
        ZRSTD::CreateDirectories(volume->MountPoint() + "/outside-" + name + "/dir");
        Write(volume->MountPoint() + "/outside-" + name + "/dir/inner", "came in");
        return tree;
    }

    zrtest::TempDir dir;
    std::optional<zrtest::LoopVolume> volume;
};

// The order of a two-pass copy: the journal, the record, the first pass;
// then the changes; then, the writers standing still, the second pass.
struct TwoPasses {
    std::string tree, copy;
    ZRSTD::ChangeJournal journal{{tree}};
    ZRSTD::TreeRecord record = ZRSTD::RecordTree(tree);
    bool copied = (ZRSTD::CopyPath(tree, copy), true);

    std::pair<ZRSTD::TreeChanges, ZRSTD::TreeSyncStats> Second() {
        ZRSTD::TreeChanges changes = journal.Collect().at(0);
        return {changes, ZRSTD::SyncTreeChanges(tree, copy, record, changes)};
    }
};

TEST_P(ChangeJournalTest, EachKindOfChangeIsNamedAndCopiedAndNothingElseIsLookedAt) {
    const std::string out = volume->MountPoint() + "/outside-";
    struct Case {
        const char* what;
        std::function<void(const std::string& tree, const std::string& outside)> before;  // before the journal
        std::function<void(const std::string& tree, const std::string& outside)> change;
    } cases[] = {
        {"a file appears", {}, [](auto& t, auto&) { Write(t + "/a/new", "new"); }},
        {"a file grows", {}, [](auto& t, auto&) { Append(t + "/a/f1", " and more"); }},
        {"renamed across folders", {}, [](auto& t, auto&) { std::rename((t + "/a/f2").c_str(), (t + "/b/f2").c_str()); }},
        {"deleted", {}, [](auto& t, auto&) { ::unlink((t + "/a/f3").c_str()); }},
        {"mode changed", {}, [](auto& t, auto&) { ::chmod((t + "/a/f4").c_str(), 0600); }},
        {"changed and changed back to the same size and time",
         {},
         [](auto& t, auto&) {
             const std::string f = t + "/a/f5";
             struct stat before {};
             ::stat(f.c_str(), &before);
             const int fd = ::open(f.c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "FILE", 4, 0), 4);
             ::close(fd);
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, f.c_str(), times, 0);
         }},
        {"a hard link made in another folder and written through",
         {},
         [](auto& t, auto&) {
             ASSERT_EQ(::link((t + "/keep/d0/f0").c_str(), (t + "/b/link").c_str()), 0);
             Append(t + "/b/link", " written through the link");
         }},
        {"written through a hard link outside the tree",
         [](auto& t, auto& o) { ASSERT_EQ(::link((t + "/keep/d1/f1").c_str(), (o + "/link").c_str()), 0); },
         [](auto&, auto& o) { Append(o + "/link", " written from outside"); }},
        {"linked from outside, then written there",
         {},
         [](auto& t, auto& o) {
             ASSERT_EQ(::link((t + "/keep/d2/f2").c_str(), (o + "/late-link").c_str()), 0);
             Append(o + "/late-link", " written from outside");
         }},
        {"a folder moves in from outside",
         {},
         [](auto& t, auto& o) { std::rename((o + "/dir").c_str(), (t + "/a/dir").c_str()); }},
        {"a folder moves within and is written in",
         {},
         [](auto& t, auto&) {
             std::rename((t + "/keep/d3").c_str(), (t + "/b/d3").c_str());
             Append(t + "/b/d3/f0", " after the move");
             Write(t + "/b/d3/new", "new");
         }},
        {"a folder moves out and back, written in while away",
         {},
         [](auto& t, auto& o) {
             std::rename((t + "/keep/d4").c_str(), (o + "/d4").c_str());
             Append(o + "/d4/f0", " while away");
             std::rename((o + "/d4").c_str(), (t + "/keep/d4").c_str());
         }},
        {"a folder deleted", {}, [](auto& t, auto&) { std::filesystem::remove_all(t + "/keep/d5"); }},
        {"a folder's mode changed", {}, [](auto& t, auto&) { ::chmod((t + "/keep/d6").c_str(), 0750); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(n++);
        const std::string tree = MakeTree(name), outside = out + name;
        if (c.before) c.before(tree, outside);
        TwoPasses passes{tree, dir / name};
        const std::string first = zrtest::TreeDigest(tree);
        c.change(tree, outside);
        if (HasFatalFailure()) return;
        ASSERT_NE(zrtest::TreeDigest(tree), first) << "the case changes nothing";
        const auto [changes, stats] = passes.Second();
        EXPECT_FALSE(changes.whole) << changes.why;
        EXPECT_EQ(zrtest::TreeDigest(passes.copy), zrtest::TreeDigest(tree));
        // Of the tree's 230 entries only the few around the change.
        EXPECT_LT(stats.listed, 30u);
    }
}

// Maps `file` shared and writable and writes through the mapping, then
// waits until its stamps are older than the record's doubt: later writes
// to the same page, still dirty, move no time.
class Mapped {
public:
    explicit Mapped(const std::string& file) : m_fd(::open(file.c_str(), O_RDWR)) {
        EXPECT_GE(m_fd, 0);
        m_map = static_cast<char*>(::mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0));
        EXPECT_NE(m_map, MAP_FAILED);
        Write("KEPT");
        std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    }
    ~Mapped() {
        ::munmap(m_map, 6);
        ::close(m_fd);
    }
    void Write(const char* text) { std::memcpy(m_map, text, std::strlen(text)); }
    ino_t Inode() const {
        struct stat st {};
        ::fstat(m_fd, &st);
        return st.st_ino;
    }

private:
    int m_fd;
    char* m_map = nullptr;
};

// A reader that cannot keep up loses events: the kernel says so, and the
// tree is compared whole; a file written through a mapping meanwhile is
// copied even so.
TEST_P(ChangeJournalTest, AnOverflowedQueueComparesTheTreeWhole) {
    const std::string tree = MakeTree("overflow");
    Mapped mapped(tree + "/keep/d9/f9");
    std::atomic<bool> stalled{true};
    auto previous = ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string&) {
        while (op == ZRSTD::IoOp::kJournal && stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    });
    TwoPasses passes{tree, dir / "copy"};
    // More events than the kernel keeps (16 384 by default).
    ZRSTD::CreateDirectories(tree + "/many");
    for (int i = 0; i < 17000; ++i) ::close(::open((tree + "/many/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    Append(tree + "/keep/d7/f7", " changed as well");
    mapped.Write("MAPPED");
    stalled = false;
    const auto [changes, stats] = passes.Second();
    ZRSTD::SetIoFaultInjector(previous);
    EXPECT_TRUE(changes.whole);
    EXPECT_NE(changes.why.find("overflowed"), std::string::npos) << changes.why;
    EXPECT_EQ(zrtest::TreeDigest(passes.copy), zrtest::TreeDigest(tree));
    EXPECT_GT(stats.listed, 17000u);
}

// Writes through a shared mapping reach the file without any event, and
// without moving its times: a file mapped so is copied again whatever its
// stamps say.
TEST_P(ChangeJournalTest, AFileMappedSharedAndWritableIsCopiedAgain) {
    const std::string tree = MakeTree("mapped");
    Mapped mapped(tree + "/keep/d8/f8");
    TwoPasses passes{tree, dir / "copy"};
    mapped.Write("MAPPED");
    const auto [changes, stats] = passes.Second();
    EXPECT_FALSE(changes.whole) << changes.why;
    EXPECT_NE(std::find(changes.mapped.begin(), changes.mapped.end(), mapped.Inode()), changes.mapped.end());
    EXPECT_EQ(zrtest::TreeDigest(passes.copy), zrtest::TreeDigest(tree));
    EXPECT_LT(stats.listed, 30u);
}

// The mark sees one file system: a tree on another one is compared whole,
// and its change reaches the copy.
TEST_P(ChangeJournalTest, ATreeOnAnotherFileSystemIsComparedWhole) {
    const std::string tree = MakeTree("here"), elsewhere = dir / "elsewhere";
    ZRSTD::CreateDirectories(elsewhere);
    Write(elsewhere + "/file", "old");
    ZRSTD::ChangeJournal journal({tree, elsewhere});
    const ZRSTD::TreeRecord record = ZRSTD::RecordTree(elsewhere);
    ZRSTD::CopyPath(elsewhere, dir / "copy");
    Write(elsewhere + "/file", "new");
    const std::vector<ZRSTD::TreeChanges> changes = journal.Collect();
    EXPECT_FALSE(changes.at(0).whole) << changes.at(0).why;
    EXPECT_TRUE(changes.at(1).whole);
    ZRSTD::SyncTreeChanges(elsewhere, dir / "copy", record, changes.at(1));
    EXPECT_EQ(zrtest::TreeDigest(dir / "copy"), zrtest::TreeDigest(elsewhere));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ChangeJournalTest, ::testing::Values("ext4", "xfs"));

}  // namespace
