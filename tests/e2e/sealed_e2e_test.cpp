// Sealed backups against the real MariaDB: a sealed backup restores the
// installation exactly, shows nothing of the database to a reader without
// the password (nor does its folder at any moment while it fills), verifies
// with and without it, and a tampered sealed file or a wrong password is
// refused before the installation is touched. A restore that fails once the
// files moved out of its checked copy is rolled back.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/messages.h"
#include "driver/process.h"
#include "e2e/e2e_installation.h"
#include "std/error.h"
#include "std/io_seam.h"

namespace {

namespace fs = std::filesystem;
using zrtest::DatabaseE2E;
using zrtest::kPassword;

constexpr std::uintmax_t kHeader = 44;
constexpr std::uintmax_t kChunk = 65536 + 16;  // a whole chunk and its tag

using SealedE2E = DatabaseE2E;

void WriteAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST_F(SealedE2E, RoundTripRestoresTheInstallationAndShowsNothingOfTheDatabase) {
    const std::string before = RestoredDigest();
    const std::string folder = SealedBackup(m_backups);
    EXPECT_NE(ReadText(folder + "/zrbackup.manifest").find("\nform sealed\n"), std::string::npos);
    // The listing says so.
    auto listed = Zrbackup({"-list", "-path", m_backups, "-json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_NE(listed.output.find("\"form\":\"sealed\""), std::string::npos) << listed.output;

    EXPECT_EQ(ReadableIn(folder, SampleTexts()), std::vector<std::string>{});

    auto verified = Zrbackup({"-verify", "-path", folder, "-password", kPassword});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("sealed files: OK"), std::string::npos) << verified.output;
    EXPECT_NE(verified.output.find("is sound"), std::string::npos) << verified.output;
    // No password: the default one, which never seals a backup.
    auto layout = Zrbackup({"-verify", "-path", folder, "-password", ""});
    EXPECT_EQ(layout.exitCode, 0) << layout.output;
    EXPECT_NE(layout.output.find("only its structure and the layout"), std::string::npos) << layout.output;
    EXPECT_EQ(layout.output.find("is sound"), std::string::npos) << layout.output;

    DamageInstallation();
    ASSERT_NE(RestoredDigest(), before);
    auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(DigestDifference(RestoredDigest(), before), "");
    EXPECT_EQ(r.output.find(m_installation->Root() + "/checked"), std::string::npos) << "the run names the backup, not its plain copy";
    EXPECT_TRUE(NoCheckedCopyLeft());
}

// The restore moves the data folders' files out of its checked copy. A load
// that fails after they moved rolls the installation back whole, and the
// copy, emptied or not, goes.
TEST_F(SealedE2E, ALoadThatFailsAfterTheFilesMovedRollsBackWholeAndLeavesNoCopy) {
    ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    PlaceToolsBesideThisProgram();
    const std::string before = RestoredDigest();
    const std::string folder = SealedBackup(m_backups);
    DamageInstallation();
    const std::string damaged = FullDigest();
    const std::string dataFolder = m_root + "/data/dat/";
    struct Seen {
        std::atomic<bool> moved{false}, loadFailed{false};
    };
    auto seen = std::make_shared<Seen>();
    ZRSTD::SetIoFaultInjector([=](ZRSTD::IoOp op, const std::string& path) {
        if (op == ZRSTD::IoOp::kRename && path.starts_with(dataFolder)) seen->moved = true;
        if (op != ZRSTD::IoOp::kLaunch || !path.ends_with("/zrcmdbrs") || seen->loadFailed.exchange(true)) return 0;
        return EIO;
    });
    ZRBK::RunInput restore;
    restore.wstrBackupPath = folder;
    restore.bRestore = true;
    restore.wstrSaveCertPswd = kPassword.c_str();
    std::string failure;
    try {
        ZRBK::Process(m_reporter, restore);
        ADD_FAILURE() << "the restore went on";
    } catch (const ZRSTD::Error& e) {
        failure = ZRBK::FailedLine(e);
    }
    ZRSTD::SetIoFaultInjector(nullptr);
    EXPECT_TRUE(seen->moved) << "the data folder's files were not moved into place: " << failure;
    EXPECT_TRUE(seen->loadFailed) << failure;
    EXPECT_EQ(DigestDifference(FullDigest(), damaged), "");
    EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
    EXPECT_TRUE(NoCheckedCopyLeft());
    EXPECT_TRUE(ServerRunning());

    // The same backup restores whole afterwards: the move took nothing from it.
    auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(DigestDifference(RestoredDigest(), before), "");
    EXPECT_TRUE(NoCheckedCopyLeft());
}

// The window's certificate-only run, sealed: the backup shows nothing of
// the certificates and keys, and its restore brings them back alone.
TEST_F(SealedE2E, CertificateOnlyRunRoundTripsAndShowsNothingOfTheCertificates) {
    ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    const std::string cert = m_root + "/data/cert";
    std::vector<std::string> certTexts;  // a base64 line of each certificate and key file
    for (const auto& e : fs::directory_iterator(cert)) {
        std::istringstream in(ReadText(e.path()));
        std::string line;
        std::getline(in, line);
        if (std::getline(in, line)) certTexts.push_back(line);
    }
    ASSERT_FALSE(certTexts.empty());
    const std::string before = RestoredDigest();
    ZRBK::RunInput backup;
    backup.wstrBackupPath = m_backups;
    backup.bUseTs = true;
    backup.bCertOnly = true;
    backup.bSeal = true;
    backup.wstrSaveCertPswd = kPassword.c_str();
    ASSERT_NO_THROW(ZRBK::Process(m_reporter, backup));
    const std::string folder = OnlyBackup();
    EXPECT_NE(ReadText(folder + "/zrbackup.manifest").find("\nform sealed\n"), std::string::npos);
    EXPECT_EQ(ReadableIn(folder, certTexts), std::vector<std::string>{});

    for (const auto& e : fs::directory_iterator(cert)) fs::remove_all(e.path());
    ASSERT_NE(RestoredDigest(), before);
    ZRBK::RunInput restore;
    restore.wstrBackupPath = folder;
    restore.bRestore = true;
    restore.bCertOnly = true;
    restore.wstrSaveCertPswd = kPassword.c_str();
    ASSERT_NO_THROW(ZRBK::Process(m_reporter, restore));
    EXPECT_EQ(DigestDifference(RestoredDigest(), before), "");
    EXPECT_TRUE(NoCheckedCopyLeft());
    EXPECT_TRUE(ServerRunning());
}

// Each file of a sealed backup is sealed as it is written. The folder is
// looked at whole when the dump tool starts (the data folders, the task
// storages and the server-info file are written by then), whenever a file
// gets its name (the server-info file, the database file at the dump's
// end, the manifest): no file there shows any of the installation's texts
// at any of these moments. The backup restores the installation.
TEST_F(SealedE2E, NoFileOfTheFolderIsPlainAtAnyMomentOfTheRun) {
    ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    PlaceToolsBesideThisProgram();
    const std::string before = RestoredDigest();
    struct Seen {
        std::mutex lock;
        bool dumpStart = false, dumpEnd = false;
        std::vector<std::string> shown;  // "<text> in <file>"
    };
    auto seen = std::make_shared<Seen>();
    const std::string backups = m_backups;
    ZRSTD::SetIoFaultInjector([seen, backups](ZRSTD::IoOp op, const std::string& path) {
        const bool dumpStart = op == ZRSTD::IoOp::kLaunch && path.ends_with("/zrsqldmp");
        if (!dumpStart && (op != ZRSTD::IoOp::kRename || path.rfind(backups + "/", 0) != 0)) return 0;
        const std::lock_guard guard(seen->lock);
        seen->dumpStart = seen->dumpStart || dumpStart;
        // What was shown once fails the test: the folder need not be read again.
        if (!seen->shown.empty()) return 0;
        seen->dumpEnd = seen->dumpEnd || path.ends_with("/orvsqldb.bkp");
        // The folder is made by the run, and files come and go as it writes.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(backups, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string bytes = ReadText(it->path());
            for (const std::string& text : SampleTexts())
                if (bytes.find(text) != std::string::npos) seen->shown.push_back(text + " in " + it->path().string());
        }
        return 0;
    });
    ZRBK::RunInput backup;
    backup.wstrBackupPath = m_backups;
    backup.bUseTs = true;
    backup.bSeal = true;
    backup.wstrSaveCertPswd = kPassword.c_str();
    EXPECT_NO_THROW(ZRBK::Process(m_reporter, backup));
    ZRSTD::SetIoFaultInjector(nullptr);
    EXPECT_TRUE(seen->dumpStart && seen->dumpEnd) << "the folder was looked at as the dump started and ended";
    EXPECT_EQ(seen->shown, std::vector<std::string>{});
    const std::string folder = OnlyBackup();
    EXPECT_NE(ReadText(folder + "/zrbackup.manifest").find("\ns 0600 "), std::string::npos);

    DamageInstallation();
    auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(DigestDifference(RestoredDigest(), before), "");
    EXPECT_TRUE(NoCheckedCopyLeft());
}

TEST_F(SealedE2E, SealingNeedsAPasswordOfItsOwn) {
    auto r = Zrbackup({"-path", m_backups, "-use_ts", "-seal", "-password", ""});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("A sealed backup needs a password of its own"), std::string::npos) << r.output;
    EXPECT_TRUE(!fs::exists(m_backups) || fs::is_empty(m_backups));
}

// Each case damages a copy of one sealed backup (its database file, several
// chunks long) or asks with the wrong password; the restore must refuse it
// before its first write, leave no plain copy and not a byte changed.
TEST_F(SealedE2E, TamperedFilesAndAWrongPasswordAreRefusedBeforeAnyWrite) {
    const std::string folder = SealedBackup(m_backups);
    const std::string other = SealedBackup(m_work / "other");
    const std::string dump = "orvsqldb.bkp";
    const std::string sealed = ReadText(folder + "/" + dump);
    ASSERT_GE(sealed.size(), kHeader + 4 * kChunk) << "the sample database seals to at least four chunks";
    const std::string foreign = ReadText(other + "/" + dump);

    struct Case {
        const char* name;
        std::function<std::string(std::string)> tamper;  // the sealed dump, changed
        const char* password;
        const char* refusal;
        const char* removed = nullptr;  // a file taken out of the backup
    };
    auto chunk = [](const std::string& s, int i) { return s.substr(kHeader + i * kChunk, kChunk); };
    const Case cases[] = {
        {"flipped byte", [](std::string s) {
             const size_t at = kHeader + kChunk + 100;
             return s.replace(at, 1, 1, static_cast<char>(s.at(at) ^ 0x01));
         }, nullptr, "incomplete or damaged"},
        {"chunks swapped",
         [&](std::string s) {
             const std::string first = chunk(s, 1), second = chunk(s, 2);
             s.replace(kHeader + kChunk, kChunk, second);
             s.replace(kHeader + 2 * kChunk, kChunk, first);
             return s;
         },
         nullptr, "incomplete or damaged"},
        {"last chunk dropped",
         [](std::string s) {
             const std::uintmax_t whole = (s.size() - kHeader - 1) / kChunk;
             s.resize(kHeader + whole * kChunk);
             return s;
         },
         nullptr, "incomplete or damaged"},
        {"chunk of another backup",
         [&](std::string s) { return s.replace(kHeader + kChunk, kChunk, chunk(foreign, 1)); }, nullptr, "incomplete or damaged"},
        {"another backup's file", [&](std::string) { return foreign; }, nullptr, "incomplete or damaged"},
        {"truncated", [](std::string s) { return s.substr(0, s.size() - 7); }, nullptr, "incomplete or damaged"},
        {"wrong password", [](std::string s) { return s; }, "not the password", "FAILED - Invalid password"},
        // Sealed files without a manifest: a backup that lost it, not an
        // older version's.
        {"manifest removed", [](std::string s) { return s; }, nullptr, "did not finish", "zrbackup.manifest"},
    };
    DamageInstallation();
    const std::string damaged = FullDigest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = m_work / (std::string("case-") + std::to_string(&c - cases));
        fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        WriteAll(copy + "/" + dump, c.tamper(sealed));
        if (c.removed) fs::remove(copy + "/" + c.removed);
        auto r = Zrbackup({"-restore", "-path", copy, "-password", c.password ? c.password : kPassword});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.output.find(c.refusal), std::string::npos) << r.output;
        EXPECT_EQ(DigestDifference(FullDigest(), damaged), "");
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_TRUE(NoCheckedCopyLeft());
    }
}

}  // namespace
