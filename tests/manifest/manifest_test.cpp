// The manifest of a backup folder: what it records, that it reads back only
// under the password that signed it, and that every change to the folder
// or to the manifest is found.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "fs/tree_copy.h"
#include "manifest/manifest.h"
#include "manifest/checked_copy.h"
#include "manifest/sealed_backup.h"
#include "manifest/sealed_output.h"
#include "std/unique_fd.h"
#include "std/error.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
const std::string kPassword = "manifest password";

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Every entry's name, mode, type, link target, time and content.
std::string TreeDigest(const std::string& root) {
    return zrtest::Run("/bin/sh", {"-c", "cd '" + root + "' && find . -mindepth 1 -printf '%p %m %y %l %T@\\n' | "
                                   "sort && find . -type f -exec sha256sum {} + | sort"}).output;
}

class ManifestTest : public ::testing::Test {
protected:
    // A small backup folder with the names that are hard to write down.
    void SetUp() override {
        fs::create_directories(m_folder + "/Internal/sub dir");
        fs::create_directories(m_folder + "/a-b");
        WriteText(m_folder + "/srvinfo.dat", "server info");
        WriteText(m_folder + "/Internal/sub dir/100% file\twith tab", "odd name");
        WriteText(m_folder + "/Internal/empty", "");
        WriteText(m_folder + "/Internal/\xC3\xA4nderung.txt", "umlaut");
        WriteText(m_folder + "/a-b/x", "sorts before a/");
        fs::create_directories(m_folder + "/a");
        fs::create_symlink("../srvinfo.dat", m_folder + "/Internal/link");
        ::chmod((m_folder + "/srvinfo.dat").c_str(), 0600);
    }

    std::vector<std::string> Check() {
        auto read = ZRBK::ReadManifest(m_folder, kPassword, m_keys);
        EXPECT_TRUE(read.present);
        EXPECT_TRUE(read.signatureValid);
        return read.signatureValid ? ZRBK::CheckAgainstManifest(m_folder, read.manifest) : std::vector<std::string>{};
    }

    // Runs `check` on the folder as `change` leaves it, then puts the
    // folder back as it was.
    void WithFolderChanged(const std::function<void()>& change, const std::function<void()>& check) {
        const std::string saved = m_dir / "saved";
        fs::remove_all(saved);
        fs::copy(m_folder, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        change();
        check();
        fs::remove_all(m_folder);
        fs::rename(saved, m_folder);
    }

    zrtest::TempDir m_dir;
    std::string m_folder = m_dir / "backup";
    // One run's keys: the password is stretched once for the whole test.
    ZRCMPWD::RunKeys m_keys;
};

TEST_F(ManifestTest, RecordsEveryEntryAndReadsBackUnderItsPassword) {
    ZRBK::WriteManifest(m_folder, kPassword, m_keys);
    struct stat st {};
    ASSERT_EQ(::stat((m_folder + "/" + ZRBK::kManifestFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto read = ZRBK::ReadManifest(m_folder, kPassword, m_keys);
    ASSERT_TRUE(read.signatureValid);
    std::vector<std::string> paths;
    for (const auto& e : read.manifest.entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"Internal", "Internal/empty", "Internal/link", "Internal/sub dir",
                                               "Internal/sub dir/100% file\twith tab", "Internal/\xC3\xA4nderung.txt",
                                               "a", "a-b", "a-b/x", "srvinfo.dat"}));
    const auto& link = read.manifest.entries[2];
    EXPECT_EQ(link.type, 'l');
    EXPECT_EQ(link.target, "../srvinfo.dat");
    const auto& info = read.manifest.entries.back();
    EXPECT_EQ(info.type, 'f');
    EXPECT_EQ(info.mode, 0600u);
    EXPECT_EQ(info.size, 11u);
    EXPECT_EQ(read.manifest.kdf.memoryKib, 256u * 1024);
    EXPECT_TRUE(ZRBK::CheckAgainstManifest(m_folder, read.manifest).empty());

    EXPECT_FALSE(ZRBK::ReadManifest(m_folder, "another password", m_keys).signatureValid);
    fs::remove(m_folder + "/" + ZRBK::kManifestFile);
    EXPECT_FALSE(ZRBK::ReadManifest(m_folder, kPassword, m_keys).present);
}

TEST_F(ManifestTest, EveryChangeToTheFolderIsFound) {
    ZRBK::WriteManifest(m_folder, kPassword, m_keys);
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string found;
    } cases[] = {
        {"a byte changed", [&] { WriteText(m_folder + "/srvinfo.dat", "server inf0"); },
         "srvinfo.dat: its content differs from the manifest"},
        {"a file cut short", [&] { fs::resize_file(m_folder + "/srvinfo.dat", 3); }, "srvinfo.dat: its size is 3 bytes"},
        {"a file removed", [&] { fs::remove(m_folder + "/Internal/empty"); }, "Internal/empty: it is missing"},
        {"a file added", [&] { WriteText(m_folder + "/a/new", "x"); }, "a/new: it is not in the manifest"},
        {"a link retargeted",
         [&] {
             fs::remove(m_folder + "/Internal/link");
             fs::create_symlink("/etc/shadow", m_folder + "/Internal/link");
         },
         "Internal/link: its link target differs"},
        {"a file replaced by a link",
         [&] {
             fs::remove(m_folder + "/Internal/empty");
             fs::create_symlink("/etc/shadow", m_folder + "/Internal/empty");
         },
         "Internal/empty: its type differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithFolderChanged(c.change, [&] {
            const auto problems = Check();
            ASSERT_FALSE(problems.empty());
            EXPECT_NE(problems.front().find(c.found), std::string::npos) << problems.front();
        });
    }
    EXPECT_TRUE(Check().empty()) << "the folder was put back";
}

TEST_F(ManifestTest, AnAlteredOrForeignManifestIsRefused) {
    ZRBK::WriteManifest(m_folder, kPassword, m_keys);
    const std::string path = m_folder + "/" + ZRBK::kManifestFile;
    const std::string original = ReadText(path);
    auto withLine = [&](const std::string& prefix, const std::string& line) {
        std::string text = original;
        const size_t at = text.find("\n" + prefix) + 1;
        return text.replace(at, text.find('\n', at) - at, line);
    };
    struct Case {
        const char* what;
        std::string text;
        bool damagedError;  // refused as damaged, not read as a signature that does not match
    } cases[] = {
        {"an entry's hash", withLine("f 0600 11 ", "f 0600 11 " + std::string(64, '0') + " srvinfo.dat"), false},
        {"an entry dropped", withLine("f 0600 11 ", "d 0700 - - zz"), false},
        {"the signature", original.substr(0, original.size() - 3) + "00\n", false},
        {"memory-hungry parameters", withLine("kdf ", "kdf argon2id 19 3 4194304 1 " + std::string(32, 'a')), true},
        {"more memory than a backup takes", withLine("kdf ", "kdf argon2id 19 3 262145 1 " + std::string(32, 'a')), true},
        {"more than twice the passes", withLine("kdf ", "kdf argon2id 19 7 262144 1 " + std::string(32, 'a')), true},
        {"the cost an earlier version accepted at most",
         withLine("kdf ", "kdf argon2id 19 16 1048576 8 " + std::string(32, 'a')), true},
        {"no signature", original.substr(0, original.rfind("hmac-sha256")), true},
        {"not a manifest", "PK\x03\x04 an archive\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(path, c.text);
        try {
            auto read = ZRBK::ReadManifest(m_folder, kPassword, m_keys);
            EXPECT_FALSE(c.damagedError) << "read without an error";
            EXPECT_FALSE(read.signatureValid);
        } catch (const ZRSTD::Error& e) {
            EXPECT_TRUE(c.damagedError) << e.what();
            EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << e.what();
        }
    }
}

TEST_F(ManifestTest, SpecialFilesAreNoPartOfABackup) {
    ASSERT_EQ(::mkfifo((m_folder + "/Internal/pipe").c_str(), 0600), 0);
    try {
        ZRBK::WriteManifest(m_folder, kPassword, m_keys);
        ADD_FAILURE() << "a pipe was listed";
    } catch (const ZRSTD::Error& e) {
        EXPECT_NE(std::string(e.what()).find("neither a file, a folder nor a link"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(m_folder + "/" + ZRBK::kManifestFile));
}

}  // namespace

// Files a backup's copy hashed as it wrote them are not read again, but a
// file changed after it was written (in place, its size and modification
// time kept) is: the manifest proves what is on the disk.
TEST_F(ManifestTest, HashesTakenWhileCopyingCoverOnlyFilesLeftAsWritten) {
    const std::string src = m_dir / "src";
    fs::create_directories(src + "/deep");
    WriteText(src + "/kept.bin", std::string(3 << 20, 'k'));
    WriteText(src + "/deep/changed.bin", std::string(1 << 20, 'c'));
    {
        // Holes at the start, between and at the end.
        int fd = ::open((src + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "data", 4, 5 << 20), 4);
        ASSERT_EQ(::pwrite(fd, "more", 4, 9 << 20), 4);
        ASSERT_EQ(::ftruncate(fd, 12 << 20), 0);
        ::close(fd);
    }
    ZRSTD::CopyPath(src, m_folder + "/data", ZRSTD::IntoBackup());

    const std::string changed = m_folder + "/data/deep/changed.bin";
    // (A change time is as fine as the kernel's clock tick.)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct stat before {};
    ASSERT_EQ(::stat(changed.c_str(), &before), 0);
    {
        std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f.put('X');
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);

    ZRBK::WriteManifest(m_folder, kPassword, m_keys);
    // Every hash, the sparse file's included, is what a whole read gives.
    EXPECT_TRUE(Check().empty());
}

// A sealed backup's files are sealed as they are written: a folder copied
// through the sealer and a file written through SealedOutput are taken by
// the sealing pass as they are (not one file is written again), and open
// into the plain data they were given, holes as zeros. A SealedOutput
// dropped before its end leaves nothing.
TEST_F(ManifestTest, FilesSealedAsWrittenAreTakenAsTheyAreAndOpenIntoTheirData) {
    ::setenv("ZRSUITE_ROOT", m_dir.Path().c_str(), 1);
    {
        ZRSTD::UniqueFd sparse{::open((m_folder + "/Internal/sparse").c_str(), O_WRONLY | O_CREAT, 0600)};
        ASSERT_EQ(::pwrite(sparse.Get(), "end", 3, 300 << 10), 3);
    }
    const std::string digest = TreeDigest(m_folder);
    const std::string backup = m_dir / "sealed";
    const ZRBK::SealKey key = ZRBK::BackupSealingKey(kPassword, m_keys);
    ZRSTD::TreeCopyOptions options = ZRSTD::IntoBackup();
    options.sealer = ZRBK::CopySealer(key);
    ZRSTD::CopyPath(m_folder, backup, options);
    const std::string dump(3 * 65536 + 5, 'd');
    {
        ZRBK::SealedOutput dropped(backup + "/dropped.bkp", *key);
        dropped.Write({reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size()});
    }
    ZRBK::SealedOutput out(backup + "/db.bkp", *key);
    out.Write({reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size()});
    out.Commit();
    for (const auto& e : fs::directory_iterator(backup)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("dropped.bkp")) << e.path();
    }

    auto identities = [&] {
        std::map<std::string, std::pair<ino_t, std::int64_t>> ids;
        for (const auto& e : fs::recursive_directory_iterator(backup)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                ids[e.path()] = {st.st_ino, st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
        }
        return ids;
    };
    const auto written = identities();
    const ZRBK::SealedFiles sealed = ZRBK::SealBackupFolder(backup, kPassword, m_keys, {});
    EXPECT_EQ(identities(), written) << "no file was sealed again";
    EXPECT_EQ(sealed.size(), written.size());
    ZRBK::WriteManifest(backup, kPassword, m_keys, &sealed);
    for (const auto& [path, id] : written) EXPECT_TRUE(ZRBK::LooksSealedFile(path)) << path;

    auto read = ZRBK::ReadManifest(backup, kPassword, m_keys);
    ASSERT_TRUE(read.signatureValid);
    EXPECT_TRUE(ZRBK::CheckAgainstManifest(backup, read.manifest).empty());
    ZRBK::CheckedCopy copy(backup, read.manifest, kPassword, m_keys);
    EXPECT_EQ(ReadText(copy.Path() + "/db.bkp"), dump);
    fs::remove(copy.Path() + "/db.bkp");
    EXPECT_EQ(TreeDigest(copy.Path()), digest);
}

// A plain backup's restore copies the whole backup into its checked copy,
// hashing each file there: the check of the backup beforehand compares
// only the presence, types and sizes of its entries, and the copy holds the
// backup as it was or names what differs from the manifest. Only when the
// files at its top match is the copy's path handed on (for the checks that
// read them); a top file that differs is what the copy names.
TEST_F(ManifestTest, APlainBackupIsHashedInItsCheckedCopy) {
    ::setenv("ZRSUITE_ROOT", m_dir.Path().c_str(), 1);
    const std::string digest = TreeDigest(m_folder);
    ZRBK::WriteManifest(m_folder, kPassword, m_keys);
    auto read = ZRBK::ReadManifest(m_folder, kPassword, m_keys);
    ASSERT_TRUE(read.signatureValid);
    ZRBK::ManifestCheckScope listing;
    listing.hashedElsewhere = [](const std::string&) { return true; };
    {
        std::vector<std::string> handed;
        ZRBK::CheckedCopy copy(m_folder, read.manifest, kPassword, m_keys, [&](const std::string& path) {
            handed.push_back(path);
            EXPECT_EQ(ReadText(path + "/srvinfo.dat"), "server info") << "the top files are in place when handed";
        });
        EXPECT_EQ(handed, std::vector<std::string>{copy.Path()});
        EXPECT_EQ(copy.Problems(), std::vector<std::string>{});
        EXPECT_EQ(TreeDigest(copy.Path()), digest) << "the backup as it was, the manifest aside";
    }
    EXPECT_FALSE(fs::exists(ZRBK::CheckedRoot())) << "the copy and its folder are gone";

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string inBackup;  // what the listing of the backup says ("": nothing)
        std::string inCopy;    // what the copy's says
        bool handed;           // the copy's path was handed on
    } cases[] = {
        {"a file of a folder changed", [&] { WriteText(m_folder + "/Internal/empty", "x"); },
         "Internal/empty: its size is 1 bytes, the manifest says 0", "", false},
        {"a file of a folder changed, same size",
         [&] { WriteText(m_folder + "/Internal/\xC3\xA4nderung.txt", "UMLAUT"); }, "",
         "Internal/\xC3\xA4nderung.txt: its content differs from the manifest", true},
        {"a file added to a folder", [&] { WriteText(m_folder + "/Internal/planted", "x"); },
         "Internal/planted: it is not in the manifest", "", false},
        {"a file at the top changed, same size", [&] { WriteText(m_folder + "/srvinfo.dat", "SERVER INFO"); }, "",
         "srvinfo.dat: its content differs from the manifest", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithFolderChanged(c.change, [&] {
            const auto inBackup = ZRBK::CheckAgainstManifest(m_folder, read.manifest, listing);
            EXPECT_EQ(inBackup.empty() ? std::string() : inBackup[0], c.inBackup);
            if (inBackup.empty()) {
                bool handed = false;
                ZRBK::CheckedCopy copy(m_folder, read.manifest, kPassword, m_keys,
                                       [&](const std::string&) { handed = true; });
                EXPECT_EQ(copy.Problems().empty() ? std::string() : copy.Problems()[0], c.inCopy);
                EXPECT_EQ(handed, c.handed);
            }
            EXPECT_FALSE(fs::exists(ZRBK::CheckedRoot()));
        });
    }
}

// A folder sealed in place: the manifest lists its files with their plain
// size and hash, and the plain copy a restore reads is the folder as it was
// (content, modes, link, times). A sealed file put in the place of another
// of the same backup, or a plain file in the place of a sealed one, is
// refused, and no copy stays behind.
TEST_F(ManifestTest, ASealedFolderOpensIntoThePlainFolderItWas) {
    ::setenv("ZRSUITE_ROOT", m_dir.Path().c_str(), 1);
    WriteText(m_folder + "/certinfo.dat", "sealed already");
    WriteText(m_folder + "/Internal/big.bin", std::string(300 << 10, 'b'));
    const std::string digest = TreeDigest(m_folder);

    const ZRBK::SealedFiles sealed = ZRBK::SealBackupFolder(m_folder, kPassword, m_keys, {"certinfo.dat"});
    ZRBK::WriteManifest(m_folder, kPassword, m_keys, &sealed);
    EXPECT_EQ(ReadText(m_folder + "/certinfo.dat"), "sealed already");
    EXPECT_EQ(ReadText(m_folder + "/Internal/big.bin").find("bbbbbbbb"), std::string::npos);
    auto read = ZRBK::ReadManifest(m_folder, kPassword, m_keys);
    ASSERT_TRUE(read.signatureValid);
    EXPECT_TRUE(read.manifest.sealed);
    for (const auto& e : read.manifest.entries) {
        if (e.type == 'l' || e.type == 'd') continue;
        EXPECT_EQ(e.type, e.path == "certinfo.dat" ? 'f' : 's') << e.path;
    }
    EXPECT_TRUE(ZRBK::CheckAgainstManifest(m_folder, read.manifest).empty());
    {
        ZRBK::CheckedCopy copy(m_folder, read.manifest, kPassword, m_keys);
        EXPECT_EQ(TreeDigest(copy.Path()), digest);
    }
    EXPECT_FALSE(fs::exists(ZRBK::CheckedRoot())) << "the copy and its folder are gone";

    struct Case {
        const char* what;
        std::function<void()> change;
        bool layoutSeesIt;
    } cases[] = {
        {"another sealed file of the backup",
         [&] { fs::copy_file(m_folder + "/a-b/x", m_folder + "/srvinfo.dat", fs::copy_options::overwrite_existing); },
         false},
        {"a plain file", [&] { WriteText(m_folder + "/srvinfo.dat", "server info"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithFolderChanged(c.change, [&] {
            EXPECT_EQ(ZRBK::CheckAgainstManifest(m_folder, read.manifest).empty(), !c.layoutSeesIt);
            EXPECT_THROW(ZRBK::CheckedCopy(m_folder, read.manifest, kPassword, m_keys), ZRSTD::Error);
            EXPECT_FALSE(fs::exists(ZRBK::CheckedRoot()));
        });
    }
}
