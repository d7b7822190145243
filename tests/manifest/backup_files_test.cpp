// "zrsuite backup-files" and "backup-extract", run as root on behalf of
// another user (sudo) against a backup sealed by the program's own code:
// the listing, one file and the whole backup in plain form, the caller's
// alone; and a table of refusals, each of which leaves the target as it
// was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "fs/tree_walk.h"
#include "manifest/manifest.h"
#include "manifest/sealed_backup.h"
#include "std/fs_identity.h"
#include "std/sha256.h"
#include "support/crafted_backups.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
const std::string kPassword = "inspect password";
constexpr std::uintmax_t kChunk = 65536 + 16;  // a whole sealed chunk and its tag

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0644);
}

// Names, kinds, contents and link targets: what extraction must give back.
std::string Contents(const std::string& root) {
    std::string out;
    ZRSTD::WalkTree(root, [&](const ZRSTD::TreeEntry& e) {
        out += e.path + (S_ISDIR(e.st.st_mode) ? " folder" : S_ISLNK(e.st.st_mode) ? " link" : " file");
        if (S_ISREG(e.st.st_mode)) out += " " + ZRSTD::Sha256Hex(zrtest::ReadAll(root + "/" + e.path));
        if (S_ISLNK(e.st.st_mode)) out += " -> " + fs::read_symlink(root + "/" + e.path).string();
        out += "\n";
    });
    return out;
}

class BackupFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Root is needed to chown files to another user and to run zrsuite on that user's behalf;
        // without it the whole fixture is skipped.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        m_caller = ZRSTD::LookupFsIdentity("nobody");
        ::setenv("ZRSUITE_ROOT", (m_dir / "root").c_str(), 1);
        // The caller must be able to pass through the temporary folder to reach its home and the
        // backup below it.
        ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
        fs::create_directories(m_home);
        ASSERT_EQ(::chown(m_home.c_str(), m_caller.uid, m_caller.gid), 0);

        // A backup's files, readable by the caller: one plain (the secrets
        // are sealed in a form of their own), one of several chunks that do
        // not compress, a name with a line end, a link.
        fs::create_directories(m_plain + "/data/sub");
        Write(m_plain + "/srvinfo.dat", "server info");
        Write(m_plain + "/certinfo.dat", "sealed already");
        // A fixed seed keeps the 204800-byte dump the same on every run, and random bytes do not
        // compress, so the sealed file really spans several chunks.
        std::mt19937 random(7);
        std::string dump(200 << 10, '\0');
        for (char& c : dump) c = static_cast<char>(random());
        Write(m_plain + "/orvsqldb.bkp", dump);
        Write(m_plain + "/data/sub/line\nbreak", "odd name");
        fs::create_symlink("../srvinfo.dat", m_plain + "/data/link");
        fs::copy(m_plain, m_backup, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ZRCMPWD::RunKeys keys;
        // certinfo.dat is passed as an exception and stays plain, which the listing reports as
        // "plain 14", the length of "sealed already".
        const ZRBK::SealedFiles sealed = ZRBK::SealBackupFolder(m_backup, kPassword, keys, {"certinfo.dat"});
        ZRBK::WriteManifest(m_backup, kPassword, keys, &sealed);
        // The key-stretching parameters are kept so a crafted manifest can be signed again under
        // the same password and cost.
        m_kdf = ZRBK::ReadManifest(m_backup, kPassword, keys).manifest.kdf;
        GiveToCaller(m_backup);
    }

    // As a backup run through sudo leaves its folder.
    void GiveToCaller(const std::string& root) {
        ASSERT_EQ(::chown(root.c_str(), m_caller.uid, m_caller.gid), 0);
        ZRSTD::WalkTree(root, [&](const ZRSTD::TreeEntry& e) {
            // AT_SYMLINK_NOFOLLOW hands over data/link itself and leaves srvinfo.dat, which it
            // points at, to its own visit.
            ASSERT_EQ(::fchownat(e.dirFd, e.name, m_caller.uid, m_caller.gid, AT_SYMLINK_NOFOLLOW), 0) << e.path;
        });
    }

    // zrsuite run through sudo by the caller, the password on standard input.
    zrtest::RunResult Zrsuite(std::vector<std::string> args, const std::string& password = kPassword) {
        // The password is fed on standard input with a line end, and SUDO_UID and SUDO_GID name
        // the caller the run acts for while zrsuite runs as root.
        args.push_back("--password-stdin");
        return zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"), args,
                           {.env = {{"SUDO_UID", std::to_string(m_caller.uid)}, {"SUDO_GID", std::to_string(m_caller.gid)}},
                            .input = password + "\n"});
    }

    // Every entry below `root` is the caller's and nobody else's.
    void ExpectCallersAlone(const std::string& root) {
        struct stat top {};
        ASSERT_EQ(::stat(root.c_str(), &top), 0);
        EXPECT_EQ(top.st_uid, m_caller.uid);
        ZRSTD::WalkTree(root, [&](const ZRSTD::TreeEntry& e) {
            EXPECT_EQ(e.st.st_uid, m_caller.uid) << e.path;
            if (!S_ISLNK(e.st.st_mode)) {
                // No group or other permission bits may remain. Links are skipped because their
                // own mode bits are not used.
                EXPECT_EQ(e.st.st_mode & 077, 0u) << e.path;
            }
        });
    }

    zrtest::TempDir m_dir;
    std::string m_plain = m_dir / "plain";
    std::string m_backup = m_dir / "backup";
    std::string m_home = m_dir / "home";  // the caller's
    ZRSTD::FsIdentity m_caller;
    ZRCMPWD::KdfParams m_kdf;
};

TEST_F(BackupFilesTest, ListsEveryEntryWithItsKindAndPlainSize) {
    auto r = Zrsuite({"backup-files", m_backup});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::map<std::string, std::string> listed;  // name: kind and size
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, mode, size, name;
        // The mode field is read and dropped; std::ws skips the gap so that the rest of the line,
        // spaces included, becomes the name.
        fields >> kind >> mode >> size >> std::ws;
        std::getline(fields, name);
        listed[name] = kind + " " + size;
    }
    // Folders and links show "-" for size. The name with a line end appears escaped as a backslash
    // and n, and the link's entry carries its target after the arrow.
    const std::map<std::string, std::string> expected{
        {"certinfo.dat", "plain 14"},
        {"data", "folder -"},
        {"data/link -> ../srvinfo.dat", "link -"},
        {"data/sub", "folder -"},
        {"data/sub/line\\nbreak", "sealed 8"},  // the line end written out
        {"orvsqldb.bkp", "sealed " + std::to_string(200 << 10)},
        {"srvinfo.dat", "sealed 11"},
    };
    EXPECT_EQ(listed, expected) << r.output;
}

TEST_F(BackupFilesTest, ExtractsOneFileOrTheWholeBackupAsTheCallersAlone) {
    const std::string one = m_home + "/one";
    auto r = Zrsuite({"backup-extract", m_backup, "--to", one, "--file", "orvsqldb.bkp"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(zrtest::ReadAll(one + "/orvsqldb.bkp"), zrtest::ReadAll(m_plain + "/orvsqldb.bkp"));
    // The single-file extraction must produce that one file and nothing else: no folders, no other
    // entries.
    EXPECT_EQ(Contents(one), "orvsqldb.bkp file " + ZRSTD::Sha256Hex(zrtest::ReadAll(m_plain + "/orvsqldb.bkp")) + "\n");
    ExpectCallersAlone(one);

    // Into a folder of the caller's that exists and is empty.
    const std::string all = m_home + "/all";
    fs::create_directory(all);
    // An existing, empty target is accepted only because it already belongs to the caller.
    ASSERT_EQ(::chown(all.c_str(), m_caller.uid, m_caller.gid), 0);
    r = Zrsuite({"backup-extract", m_backup, "--to", all});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Contents(all), Contents(m_plain));
    ExpectCallersAlone(all);
}

TEST_F(BackupFilesTest, RefusesWhatIsWrongAndLeavesTheTargetAsItWas) {
    const std::string manifest = m_backup + "/" + ZRBK::kManifestFile;
    const std::string target = m_home + "/out";
    // lchown gives a link itself to the caller rather than what it points at.
    auto mine = [&](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), m_caller.uid, m_caller.gid), 0); };
    auto emptyTarget = [&] {
        fs::create_directory(target);
        mine(target);
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> extra;  // further arguments
        std::string password;
        const char* refusal;
    } cases[] = {
        {"a wrong password", [] {}, {}, "another password", "not signed under this password"},
        {"a flipped byte", [&] {
             // The target is created empty first, so the checks after the run can prove a damaged
             // backup left it empty and still the caller's.
             emptyTarget();
             std::fstream f(m_backup + "/orvsqldb.bkp", std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(44 + kChunk + 100);
             // XOR with the nonzero mask 0x5a always changes the byte, so the sealed content no
             // longer matches its tag.
             const char byte = static_cast<char>(f.get() ^ 0x5a);
             f.seekp(44 + kChunk + 100);
             f.put(byte);
         }, {}, kPassword, "is damaged"},
        {"a file cut by a whole chunk", [&] {
             const std::string dump = m_backup + "/orvsqldb.bkp";
             // The 204800-byte dump fills three whole 65536-byte chunks plus a partial one;
             // cutting to three whole sealed chunks drops that last chunk cleanly, so damage must
             // be found from the missing end.
             fs::resize_file(dump, 44 + 3 * kChunk);
         }, {"--file", "orvsqldb.bkp"}, kPassword, "is damaged"},
        {"a name that leaves the target", [&] {
             std::string text = zrtest::ReadAll(manifest);
             const size_t at = text.find(" srvinfo.dat\n");
             // The 12 replaced characters are the space and "srvinfo.dat", which keeps the line
             // end. Re-signing means the refusal comes from the name leaving the target, not from
             // a bad signature.
             text.replace(at, 12, " ../srvinfo.dat");
             zrtest::crafted::WriteBytes(manifest, zrtest::crafted::ResignedText(text, kPassword, m_kdf));
         }, {}, kPassword, "malformed"},
        {"a link named as the file", [] {}, {"--file", "data/link"}, kPassword, "is not a file"},
        {"a name the backup does not hold", [] {}, {"--file", "../srvinfo.dat"}, kPassword, "is not a file of the backup"},
        {"a target that is not empty", [&] {
             emptyTarget();
             Write(target + "/kept", "kept");
             mine(target + "/kept");
         }, {}, kPassword, "is not empty"},
        {"a link inside the target", [&] {
             emptyTarget();
             // Even a link owned by the caller counts as content, so the target is refused as not
             // empty rather than written through.
             fs::create_directory_symlink("/etc", target + "/etc");
             mine(target + "/etc");
         }, {}, kPassword, "is not empty"},
        {"a target that is a link", [&] {
             fs::create_directory(m_home + "/elsewhere");
             mine(m_home + "/elsewhere");
             // The target itself is a link to another folder of the caller's; the content
             // comparison below is skipped for this case.
             fs::create_directory_symlink(m_home + "/elsewhere", target);
             mine(target);
         }, {}, kPassword, "is a link"},
        {"a backup that is not sealed", [&] {
             fs::remove_all(m_backup);
             fs::copy(m_plain, m_backup, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
             ZRCMPWD::RunKeys keys;
             // Written without sealed files, the manifest describes a plain backup, which
             // backup-extract refuses.
             ZRBK::WriteManifest(m_backup, kPassword, keys);
         }, {}, kPassword, "is not sealed"},
    };
    const std::string saved = m_dir / "saved";
    // The sealed backup is saved once before any case alters it, so every case starts from the
    // same backup.
    fs::copy(m_backup, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Files made or copied by the test as root are given back to the caller, as a sudo run
        // would leave them.
        GiveToCaller(m_backup);
        // symlink_status counts a target that is a link as existing without following it.
        const bool existed = fs::exists(fs::symlink_status(target));
        const std::string before = existed ? Contents(target) : "";
        const std::string homeBefore = Contents(m_home);
        std::vector<std::string> args{"backup-extract", m_backup, "--to", target};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = Zrsuite(args, c.password);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.refusal), std::string::npos) << r.output;
        // The whole home is compared, so a refusal may not write beside the target or into the
        // folder a link points at.
        EXPECT_EQ(Contents(m_home), homeBefore);
        if (existed && !fs::is_symlink(target)) {
            EXPECT_EQ(Contents(target), before);
            // A target that was empty must stay the caller's alone after a refusal, with no group
            // or other access added.
            if (before.empty()) ExpectCallersAlone(target);
        }
        fs::remove_all(target);
        fs::remove_all(m_home + "/elsewhere");
        fs::remove_all(m_backup);
        // The target, the link's folder and the backup are reset, so the next case does not see
        // this one's changes.
        fs::copy(saved, m_backup, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

}  // namespace
