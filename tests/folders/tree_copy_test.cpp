// The suite's fast tree copy: what a copy keeps, how it merges, what it
// refuses, and that its helper threads work as the caller's identity.
#include <fcntl.h>
#include <linux/magic.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "std/fs_identity.h"
#include "fs/tree_copy.h"
#include "fs/written_hashes.h"
#include "std/error.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/sha256.h"
#include "support/run.h"
#include "support/tmpfs_mount.h"

namespace {

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string RandomBytes(size_t n) {
    std::mt19937_64 random(n);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

void SetTimes(const std::string& path, time_t atime, time_t mtime) {
    const struct timespec times[2] = {{atime, 123456789}, {mtime, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The error a copy raised, as text with its code.
std::string CopyError(const std::string& from, const std::string& to, const ZRSTD::TreeCopyOptions& options = {}) {
    try {
        ZRSTD::CopyPath(from, to, options);
    } catch (const ZRSTD::Error& e) {
        return ZRSTD::MakeUpFullErrorDescription(e, false);
    }
    return "no error";
}

TEST(TreeCopy, KeepsContentsModesOwnersTimesAndLinks) {
    zrtest::TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    ASSERT_EQ(::mkdir(src.c_str(), 0750), 0);
    ZRSTD::CreateDirectories(src + "/a/b");
    ZRSTD::CreateDirectories(src + "/empty");
    ZRSTD::CreateDirectories(src + "/ro");
    const std::string big = RandomBytes(3 << 20);
    Write(src + "/a/b/big.bin", big, 0640);
    Write(src + "/a/b/tool", "#!/bin/sh\n", 04755);
    Write(src + "/a/zero", "", 0600);
    Write(src + "/ro/inside.txt", "in a read-only folder", 0444);
    ASSERT_EQ(::chmod((src + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(::chown((src + "/a/b/tool").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::lchown((src + "/a").c_str(), 4321, 8765), 0);
    ASSERT_EQ(::symlink("b/big.bin", (src + "/a/rel").c_str()), 0);
    ASSERT_EQ(::symlink("a", (src + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (src + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("no/such/thing", (src + "/dangling").c_str()), 0);
    ASSERT_EQ(::lchown((src + "/abs").c_str(), 1234, 5678), 0);
    {
        // 16 MiB with one block of data at 8 MiB: the copy must keep the hole.
        int fd = ::open((src + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "data", 4, 8 << 20), 4);
        ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
        ::close(fd);
    }
    const char* const all[] = {"/a/b/big.bin", "/a/b/tool", "/a/zero", "/ro/inside.txt", "/sparse", "/a/rel", "/abs",
                               "/a/b", "/a", "/ro", "/empty", ""};
    for (const char* p : all) SetTimes(src + p, 1000000000, 1100000000);

    const std::uint64_t bytes = ZRSTD::CopyPath(src, dst);

    // Metadata first: reading the copies below would touch their access times.
    for (const char* p : all) {
        struct stat s = Lstat(src + p), d = Lstat(dst + p);
        EXPECT_EQ(s.st_mode, d.st_mode) << p;
        EXPECT_EQ(s.st_uid, d.st_uid) << p;
        EXPECT_EQ(s.st_gid, d.st_gid) << p;
        EXPECT_EQ(s.st_mtim.tv_sec, d.st_mtim.tv_sec) << p;
        EXPECT_EQ(s.st_mtim.tv_nsec, d.st_mtim.tv_nsec) << p;
        // Reading a link sets its access time; the copy leaves the source's
        // other access times alone.
        if (!S_ISLNK(s.st_mode)) {
            EXPECT_EQ(s.st_atim.tv_sec, d.st_atim.tv_sec) << p;
            EXPECT_EQ(s.st_atim.tv_sec, 1000000000) << p;
        }
    }
    EXPECT_EQ(bytes, big.size() + 10 + 21 + (16u << 20));
    EXPECT_EQ(Read(dst + "/a/b/big.bin"), big);
    EXPECT_EQ(Read(dst + "/ro/inside.txt"), "in a read-only folder");
    EXPECT_EQ(Read(dst + "/sparse").substr(8 << 20, 4), "data");
    EXPECT_LT(Lstat(dst + "/sparse").st_blocks * 512, 1 << 20) << "the hole was filled";
    for (const char* p : {"/a/rel", "/dirlink", "/abs", "/dangling"}) {
        ASSERT_TRUE(S_ISLNK(Lstat(dst + p).st_mode)) << p;
        EXPECT_EQ(std::filesystem::read_symlink(dst + p), std::filesystem::read_symlink(src + p)) << p;
    }
}

TEST(TreeCopy, MergeReplacesFilesAndLinksButNeverWritesThroughThem) {
    zrtest::TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst", outside = dir / "outside";
    for (const auto& d : {src, dst, outside}) ZRSTD::CreateDirectories(d);
    Write(src + "/same.txt", "new");
    Write(src + "/was-a-link.txt", "source content");
    Write(dst + "/same.txt", "old");
    Write(dst + "/extra.txt", "kept");
    Write(outside + "/victim.txt", "untouched");
    ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (dst + "/was-a-link.txt").c_str()), 0);

    ZRSTD::CopyPath(src, dst);
    EXPECT_EQ(Read(dst + "/same.txt"), "new");
    EXPECT_EQ(Read(dst + "/extra.txt"), "kept");
    EXPECT_TRUE(S_ISREG(Lstat(dst + "/was-a-link.txt").st_mode));
    EXPECT_EQ(Read(dst + "/was-a-link.txt"), "source content");
    EXPECT_EQ(Read(outside + "/victim.txt"), "untouched");

    // A link to a folder where the source has a folder is not entered.
    ZRSTD::CreateDirectories(src + "/sub");
    Write(src + "/sub/file.txt", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (dst + "/sub").c_str()), 0);
    EXPECT_NE(CopyError(src, dst).find(dst + "/sub"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(outside + "/file.txt"));
}

TEST(TreeCopy, EntriesThatCannotBeCopiedFailNamingThemAndLoseNothing) {
    struct Case {
        const char* what;
        std::function<void(const std::string& src, const std::string& dst)> make;
        const char* named;  // relative to src or dst, as the error names it
        bool inDestination;
    } cases[] = {
        {"a pipe", [](auto& s, auto&) { ASSERT_EQ(::mkfifo((s + "/pipe").c_str(), 0644), 0); }, "/pipe", false},
        {"a file onto a folder",
         [](auto& s, auto& d) {
             Write(s + "/clash", "file");
             ZRSTD::CreateDirectories(d + "/clash");
         },
         "/clash", true},
        {"a folder onto a file",
         [](auto& s, auto& d) {
             ZRSTD::CreateDirectories(s + "/clash");
             Write(d + "/clash", "file");
         },
         "/clash", true},
    };
    for (const auto& c : cases) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (move ? ", moving" : ", copying"));
            zrtest::TempDir dir;
            const std::string src = dir / "src", dst = dir / "dst";
            ZRSTD::CreateDirectories(src);
            ZRSTD::CreateDirectories(dst);
            Write(dst + "/precious.txt", "mine");
            c.make(src, dst);
            ZRSTD::TreeCopyOptions options;
            options.moveFiles = move;
            const std::string error = CopyError(src, dst, options);
            EXPECT_NE(error.find((c.inDestination ? dst : src) + c.named), std::string::npos) << error;
            EXPECT_EQ(Read(dst + "/precious.txt"), "mine");
        }
    }
}

// A source the caller consumes: its files are renamed into place with the
// copy's owner and modes, reading nothing; a file with another name, and
// every file of a source on another file system, is copied instead.
TEST(TreeCopy, MovesTheFilesOfASourceItConsumes) {
    zrtest::TempDir dir;
    const zrtest::TmpfsMount tmpfs(dir / "other-fs", "16m");
    if (!tmpfs.Mounted()) GTEST_SKIP() << tmpfs.Why();
    const std::string& other = tmpfs.Path();
    const std::string outside = dir / "outside";
    ZRSTD::CreateDirectories(outside);
    Write(outside + "/victim.txt", "untouched");
    Write(outside + "/shared.txt", "two names");

    for (const std::string& base : {dir.Path(), other}) {
        SCOPED_TRACE(base == other ? "source on another file system" : "one file system");
        const std::string src = base + "/src", dst = dir / "dst";
        std::filesystem::remove_all(dst);
        ZRSTD::CreateDirectories(src + "/sub");
        ZRSTD::CreateDirectories(dst);
        const std::string data = RandomBytes(300000);
        Write(src + "/sub/data.bin", data, 04777);
        ASSERT_EQ(::chown((src + "/sub/data.bin").c_str(), 12345, 12345), 0);
        SetTimes(src + "/sub/data.bin", 1000000000, 1200000000);
        Write(src + "/was-a-link.txt", "source content");
        Write(dst + "/extra.txt", "kept");
        ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (dst + "/was-a-link.txt").c_str()), 0);
        const bool sameFs = base != other;
        if (sameFs) {
            ASSERT_EQ(::link((outside + "/shared.txt").c_str(), (src + "/shared.txt").c_str()), 0);
        }
        const ino_t dataInode = Lstat(src + "/sub/data.bin").st_ino;

        ZRSTD::TreeCopyOptions options;
        options.moveFiles = true;
        options.owner = std::make_pair(uid_t{4321}, gid_t{4321});
        options.modeMask = 0755;
        EXPECT_EQ(ZRSTD::CopyPath(src, dst, options), data.size() + 14 + (sameFs ? 9 : 0));

        EXPECT_EQ(Read(dst + "/sub/data.bin"), data);
        const struct stat moved = Lstat(dst + "/sub/data.bin");
        EXPECT_EQ(moved.st_mode & 07777, 0755u);
        EXPECT_EQ(moved.st_uid, 4321u);
        EXPECT_EQ(moved.st_mtim.tv_sec, 1200000000);
        EXPECT_EQ(moved.st_ino == dataInode, sameFs);
        EXPECT_EQ(std::filesystem::exists(src + "/sub/data.bin"), !sameFs);
        EXPECT_EQ(Read(dst + "/extra.txt"), "kept");
        EXPECT_TRUE(S_ISREG(Lstat(dst + "/was-a-link.txt").st_mode));
        EXPECT_EQ(Read(dst + "/was-a-link.txt"), "source content");
        EXPECT_EQ(Read(outside + "/victim.txt"), "untouched");
        if (sameFs) {
            // Moving it would have shared the installed file with its other name.
            EXPECT_NE(Lstat(dst + "/shared.txt").st_ino, Lstat(outside + "/shared.txt").st_ino);
            EXPECT_EQ(Read(dst + "/shared.txt"), "two names");
            EXPECT_EQ(Lstat(outside + "/shared.txt").st_mode & 07777, 0644u);
        }
    }
}

TEST(TreeCopy, HelperThreadsWorkAsTheCallersIdentity) {
    const ZRSTD::FsIdentity nobody = ZRSTD::LookupFsIdentity("nobody");
    zrtest::TempDir dir;
    const std::string src = dir / "src";
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    // Enough files that most are copied by the helper threads.
    for (int i = 0; i < 300; ++i) {
        const std::string sub = src + "/d" + std::to_string(i % 10);
        ZRSTD::CreateDirectories(sub);
        Write(sub + "/f" + std::to_string(i), std::to_string(i));
    }
    {
        ZRSTD::ScopedFsIdentity as(nobody);
        ZRSTD::CopyPath(src, dir / "copy");
    }
    // Made by nobody, who cannot hand files to their owner (root).
    EXPECT_EQ(Lstat(dir / "copy/d3/f293").st_uid, nobody.uid);
    EXPECT_EQ(Read(dir / "copy/d3/f293"), "293");

    Write(src + "/d7/locked", "root only", 0600);
    std::string error;
    {
        ZRSTD::ScopedFsIdentity as(nobody);
        error = CopyError(src, dir / "copy2");
    }
    EXPECT_NE(error.find(src + "/d7/locked"), std::string::npos) << error;
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(ZRSTD::CurrentFsIdentity(), std::nullopt);
}

TEST(TreeCopy, SourceReachedThroughALinkAndSingleFiles) {
    zrtest::TempDir dir;
    ZRSTD::CreateDirectories(dir / "real/sub");
    Write(dir / "real/sub/f.txt", "via link");
    ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
    ZRSTD::CopyPath(dir / "link", dir / "copy");
    EXPECT_EQ(Read(dir / "copy/sub/f.txt"), "via link");
    EXPECT_EQ(ZRSTD::CopyPath(dir / "real/sub/f.txt", dir / "single.txt"), 8u);
    EXPECT_EQ(Read(dir / "single.txt"), "via link");
    EXPECT_NE(CopyError(dir / "missing", dir / "x").find(dir / "missing"), std::string::npos);
}

// Work run beside a copy that fails stops it: no file starts after the
// stop, one being copied stops at its next block, and the copy raises, so
// its caller never takes a part copy for a whole one.
TEST(TreeCopy, AStopEndsTheCopyAndRaises) {
    zrtest::TempDir dir;
    const std::string src = dir / "src";
    ZRSTD::CreateDirectories(src + "/sub");
    Write(src + "/big.bin", RandomBytes(8 << 20));
    for (int i = 0; i < 100; ++i) Write(src + "/sub/f" + std::to_string(i), "x");
    std::atomic<bool> stop{false};
    ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string&) {
        if (op == ZRSTD::IoOp::kCopy) stop = true;  // the first file the copy creates
        return 0;
    });
    struct NoInjector {
        ~NoInjector() { ZRSTD::SetIoFaultInjector(nullptr); }
    } reset;
    ZRSTD::TreeCopyOptions options = ZRSTD::IntoBackup();
    options.stop = &stop;
    EXPECT_NE(CopyError(src, dir / "dst", options).find("The copy was stopped."), std::string::npos);
    size_t whole = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "dst"))
        if (e.is_regular_file() && Read(e.path()) == Read(src / std::filesystem::relative(e.path(), dir / "dst")))
            ++whole;
    EXPECT_EQ(whole, 0u) << "a file was copied after the stop";
}

}  // namespace

// A copy into a backup records the hash of each file as it wrote it, the
// holes of a sparse file included; a file changed afterwards has none.
TEST(TreeCopy, RecordsTheHashOfWhatItWrote) {
    zrtest::TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    ZRSTD::CreateDirectories(src);
    Write(src + "/big.bin", RandomBytes(5 << 20));
    Write(src + "/small.txt", "small");
    Write(src + "/empty", "");
    {
        int fd = ::open((src + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "data", 4, 3 << 20), 4);
        ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
        ::close(fd);
    }
    ZRSTD::CopyPath(src, dst, ZRSTD::IntoBackup());
    for (const char* name : {"big.bin", "small.txt", "empty", "sparse.bin"}) {
        SCOPED_TRACE(name);
        const std::string copy = dst + "/" + name;
        EXPECT_EQ(ZRSTD::FindWrittenHash(Lstat(copy)).value_or("none"), ZRSTD::Sha256OfFile(copy));
    }
    // Rewritten in place with its size and time kept: no longer as written.
    // (A change time is as fine as the kernel's clock tick.)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const struct stat before = Lstat(dst + "/small.txt");
    Write(dst + "/small.txt", "SMALL", before.st_mode & 07777);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dst + "/small.txt").c_str(), times, 0), 0);
    EXPECT_FALSE(ZRSTD::FindWrittenHash(Lstat(dst + "/small.txt")));
    // A plain copy records nothing.
    ZRSTD::CopyPath(src + "/small.txt", dir / "plain.txt");
    EXPECT_FALSE(ZRSTD::FindWrittenHash(Lstat(dir / "plain.txt")));
}

// Pages of a file in the page cache, of its first `bytes`.
size_t ResidentPages(const std::string& path, size_t bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED) << path;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((bytes + page - 1) / page);
    EXPECT_EQ(::mincore(map, bytes, resident.data()), 0);
    ::munmap(map, bytes);
    return static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

// Written around the page cache: the same bytes and hashes at every size
// around the blocks' grid, on a disk file system and on tmpfs (which may
// refuse direct writes), and none of a large file's pages left in memory.
TEST(TreeCopy, AnUncachedCopyIsTheSameCopyAndLeavesTheCacheAlone) {
    zrtest::TempDir dir;
    const zrtest::TmpfsMount tmpfs(dir / "tmpfs", "64m");
    std::vector<std::string> places = {dir / "disk"};
    if (tmpfs.Mounted()) places.push_back(dir / "tmpfs");
    const std::vector<std::pair<std::string, size_t>> sizes = {
        {"empty", 0}, {"one", 1}, {"block-less-1", 4095}, {"block", 4096}, {"block-plus-1", 4097},
        {"mib-plus-5", (1 << 20) + 5}, {"large", 8 << 20}};
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        const std::string src = place + "/src", dst = place + "/dst";
        ZRSTD::CreateDirectories(src);
        for (const auto& [name, size] : sizes) Write(src + "/" + name, RandomBytes(size));
        {
            int fd = ::open((src + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "data", 4, (3 << 20) + 7), 4);
            ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
            ::close(fd);
        }
        ZRSTD::TreeCopyOptions options = ZRSTD::IntoBackup();
        options.uncached = true;
        ZRSTD::CopyPath(src, dst, options);
        for (const auto& [name, size] : sizes) {
            SCOPED_TRACE(name);
            const std::string copy = dst + "/" + name;
            EXPECT_EQ(Read(copy), Read(src + "/" + name));
            EXPECT_EQ(ZRSTD::FindWrittenHash(Lstat(copy)).value_or("none"), ZRSTD::Sha256OfFile(copy));
        }
        EXPECT_EQ(Read(dst + "/sparse.bin"), Read(src + "/sparse.bin"));
        EXPECT_EQ(ZRSTD::FindWrittenHash(Lstat(dst + "/sparse.bin")).value_or("none"),
                  ZRSTD::Sha256OfFile(dst + "/sparse.bin"));
    }
    struct statfs fs {};
    ASSERT_EQ(::statfs(dir.Path().c_str(), &fs), 0);
    if (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC) {
        // Read above through the cache: copied again, unread.
        const std::string again = dir / "disk/again";
        ZRSTD::TreeCopyOptions options = ZRSTD::IntoBackup();
        options.uncached = true;
        ZRSTD::CopyPath(dir / "disk/src/large", again, options);
        EXPECT_EQ(ResidentPages(again, 8 << 20), 0u);
    }
}
