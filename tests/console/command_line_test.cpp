/*
 * Tests the console's command line. Handle splits an argv the way the console does and passes each
 * option to CHandler, and Parse then adds CheckCommandLine. The fixture makes <root>/work the
 * current folder and sets ZRTEST_PLACE, so relative paths and %VAR% expansion have known results.
 * Accepted lines are checked field by field. Refused lines are checked by the module, code and
 * params of their localized error, and that the error never contains the secret given on the line.
 * Later tests cover the RunInput built from a line, the trace text, the blanking of secret
 * arguments in argv, and the match between the option table, the docs and the secret options.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/messages.h"
#include "console/command_line.h"
#include "console/usage.h"
#include "driver/suite_root.h"
#include "pwd/local_protection.h"
#include "std/error.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Splits and handles a command line as the console does, without the check.
ZRBK::CommandLine Handle(const Args& args) {
    // argv[0] is the program name, so the count passed on is args.size() + 1. The trailing nullptr
    // ends argv as main's argv is ended.
    std::vector<const char*> argv{"zrbackup"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ZRBK::CommandLine line;
    // Options are applied in the order given, so a later option overwrites an earlier one: "-path
    // /a -path /b" leaves "/b".
    for (const auto& option : ZRBK::SplitArguments(static_cast<int>(args.size() + 1), argv.data()))
        ZRBK::CHandler(line, option.name, option.values);
    return line;
}

// ... and with the check.
ZRBK::CommandLine Parse(const Args& args) {
    ZRBK::CommandLine line = Handle(args);
    ZRBK::CheckCommandLine(line);
    return line;
}

// The brackets make empty and spaced arguments visible in a trace: {"-password", ""} becomes
// "<-password><>".
std::string Joined(const Args& args) {
    std::string text;
    for (const auto& a : args) text += "<" + a + ">";
    return text;
}

// The command line is refused with text `code` of `module` naming
// `params`, and the refusal never shows a secret given on it.
void ExpectRefused(const Args& args, const std::string& module, int code, const std::vector<std::string>& params) {
    SCOPED_TRACE(Joined(args));
    try {
        Parse(args);
        ADD_FAILURE() << "accepted";
    } catch (const ZRSTD::Error& err) {
        // Every refusal must carry a localized text, and the ASSERT ends this case when it does
        // not, before Loc() is dereferenced.
        ASSERT_TRUE(err.Loc().has_value());
        EXPECT_EQ(err.Loc()->module, module);
        EXPECT_EQ(err.Loc()->code, code);
        EXPECT_EQ(err.Loc()->params, params);
        // "TopSecret" is the password given in one refused case. The error's text must not contain
        // it, even when the option is named.
        EXPECT_EQ(std::string(err.what()).find("TopSecret"), std::string::npos);
    }
}

// Runs with the current folder at <root>/work, so relative paths have a known base.
class CommandLineTest : public zrtest::SuiteRootTest {
protected:
    void SetUp() override {
        SuiteRootTest::SetUp();
        fs::create_directory(root / "work");
        ::setenv("ZRTEST_PLACE", "/srv/place", 1);
        // The current folder belongs to the whole process, so it is saved here and restored in
        // TearDown, or later tests would run inside this test's root.
        previous = fs::current_path();
        fs::current_path(root / "work");
        // The path the process sees (the temporary folder may be a link).
        work = fs::current_path().string();
    }
    // The current folder is restored first, since the one this test set lies inside the root that
    // the base tear-down handles.
    void TearDown() override {
        fs::current_path(previous);
        SuiteRootTest::TearDown();
    }
    fs::path previous;
    std::string work;
};

// Every line here must pass the check. Examples: "./bkp" becomes work + "/bkp", "bkp/sub/" loses
// its trailing slash, an absolute "/srv/backups/" keeps its slash, and a -numbackups of
// 99999999999 is clamped to INT32_MAX.
TEST_F(CommandLineTest, AcceptedCommandLines) {
    struct Case {
        Args args;
        std::function<void(const ZRBK::CommandLine&)> expect;
    } cases[] = {
        {{"-path", "/a", "-path", "/b"}, [](auto& l) { EXPECT_EQ(l.wstrBackupPath, "/b"); }},
        {{"-path", "./bkp"}, [&](auto& l) { EXPECT_EQ(l.wstrBackupPath, work + "/bkp"); }},
        {{"-path", "bkp/sub/"}, [&](auto& l) { EXPECT_EQ(l.wstrBackupPath, work + "/bkp/sub"); }},
        {{"-path", "."}, [&](auto& l) { EXPECT_EQ(l.wstrBackupPath, work); }},
        {{"-path", "../bkp"}, [&](auto& l) { EXPECT_EQ(l.wstrBackupPath, fs::path(work).parent_path().string() + "/bkp"); }},
        {{"-path", "/srv/backups/"}, [](auto& l) { EXPECT_EQ(l.wstrBackupPath, "/srv/backups/"); }},
        {{"-path", "//fileserver/backups"}, [](auto& l) { EXPECT_EQ(l.wstrBackupPath, "//fileserver/backups"); }},
        {{"-path", "/b", "-linux_path=/mnt/b"}, [](auto& l) { EXPECT_EQ(l.wstrLinuxBackupPath, "/mnt/b"); }},
        {{"-path", "/b", "-linux_path=/mnt/b", "ignored"}, [](auto& l) { EXPECT_EQ(l.wstrLinuxBackupPath, "/mnt/b"); }},
        {{"-path", "/b", "-password", ""},
         [](auto& l) {
             // An empty -password still counts as given, and SettlePassword turns the empty value
             // into the fixed value expected here.
             EXPECT_TRUE(l.bPasswordGiven);
             EXPECT_EQ(ZRBK::SettlePassword(l.wstrGivenPswd), "5D1E44B0-93A2-4c7f-B1D6-2E8A0C9F7A31");
         }},
        {{"-path", "/b", "-password", "p1", "-savecert", "p2"},
         [](auto& l) {
             // -savecert comes later and replaces the -password value, and the value stays marked
             // as not encoded.
             EXPECT_EQ(l.wstrGivenPswd, "p2");
             EXPECT_FALSE(l.bPasswordEncoded);
         }},
        {{"-path", "/b", "-pswdenc", "AB12"},
         [](auto& l) {
             // -pswdenc stores its value as given and marks it as encoded.
             EXPECT_EQ(l.wstrGivenPswd, "AB12");
             EXPECT_TRUE(l.bPasswordEncoded);
         }},
        // A restore ignores -online.
        {{"-path", "/b", "-restore", "-use_ts", "-online"},
         [](auto& l) {
             EXPECT_TRUE(l.bRestore);
             EXPECT_TRUE(l.bUseTs);
             EXPECT_TRUE(l.bOnline);
         }},
        {{"-path", "/b", "-password", "p", "-password_file", "/etc/pw"},
         [](auto& l) {
             // A later -password_file clears the password given earlier, and -password_stdin in
             // turn clears the file.
             EXPECT_EQ(l.wstrPasswordFile, "/etc/pw");
             EXPECT_TRUE(l.wstrGivenPswd.empty()) << "the later way of giving the password wins";
         }},
        {{"-path", "/b", "-password_file", "/etc/pw", "-password_stdin"},
         [](auto& l) {
             EXPECT_TRUE(l.bPasswordStdin);
             EXPECT_TRUE(l.wstrPasswordFile.empty());
         }},
        {{"-verify", "-path", "/b"}, [](auto& l) { EXPECT_TRUE(l.bVerify); }},
        {{"-rollback"}, [](auto& l) { EXPECT_TRUE(l.bRollback); }},
        // A task run passes the check without a folder; the run fails later.
        {{"-task"}, [](auto& l) { EXPECT_TRUE(l.bIsTask); }},
        {{"-task", "-rsltfile", "/var/r.ini"}, [](auto& l) { EXPECT_EQ(l.wstrResultFile, "/var/r.ini"); }},
        {{"-?"}, [](auto& l) { EXPECT_TRUE(l.bHelp); }},
        {{"-path", "/b", "-use_ts", "-numbackups", "0"}, [](auto& l) { EXPECT_EQ(l.nBackupsLimit, 0); }},
        {{"-path", "/b", "-use_ts", "-numbackups", "99999999999"}, [](auto& l) { EXPECT_EQ(l.nBackupsLimit, INT32_MAX); }},
        // Variables before the path is made absolute.
        {{"-path", "%ZRTEST_PLACE%/b"}, [](auto& l) { EXPECT_EQ(l.wstrBackupPath, "/srv/place/b"); }},
        {{"-h"}, [](auto& l) { EXPECT_TRUE(l.bHelp); }},
        {{"--help"}, [](auto& l) { EXPECT_TRUE(l.bHelp); }},
        {{"--version"}, [](auto& l) { EXPECT_TRUE(l.bVersion); }},
        {{"-list", "-path", "/b", "-json"}, [](auto& l) { EXPECT_TRUE(l.bList && l.bJson); }},
        {{"-cloudname", "bucket", "-cloudlogin", "id", "-cloudpass", "C0FFEE", "-cloudpath", "fd", "-cloudtype_azure",
          "-cloudresname", "res", "-cloudresgroup", "grp", "-cloudappid", "app"},
         [](auto& l) {
             // The cloud values fill the fields named S3 even when -cloudtype_azure selects Azure.
             // When two -cloudtype options are given, the last one wins.
             EXPECT_EQ(l.wstrS3StorageName, "bucket");
             EXPECT_EQ(l.wstrS3StorageLogin, "id");
             EXPECT_EQ(l.wstrS3StorageProtectedHexPass, "C0FFEE");
             EXPECT_EQ(l.wstrS3StoragePath, "fd");
             EXPECT_EQ(l.cloudType, ZRBK::kCloudAzure);
             EXPECT_EQ(l.wstrS3ResName, "res");
             EXPECT_EQ(l.wstrS3ResGroup, "grp");
             EXPECT_EQ(l.wstrS3AppID, "app");
         }},
        {{"-cloudtype_azure", "-cloudtype_amazon", "-path", "/b"},
         [](auto& l) { EXPECT_EQ(l.cloudType, ZRBK::kCloudAmazonS3); }},
        // Online backups and the removal of old backups to a cloud storage.
        {{"-cloudname", "bucket", "-cloudlogin", "id", "-cloudpass", "C0FFEE", "-use_ts", "-online", "-numbackups", "3"},
         [](auto& l) {
             // Online backups and -numbackups are accepted with a cloud storage and no -path, as
             // long as -use_ts is given.
             EXPECT_TRUE(l.bOnline);
             EXPECT_EQ(l.nBackupsLimit, 3);
         }},
        {{"-path", "/b", "-logfile", "a", "b", "-tl", "4", "-tl", "ZRUT=5", "-tf", "t.log", "--stp", "x"},
         [](auto& l) { EXPECT_EQ(l.wstrBackupPath, "/b"); }},
    };
    // A refusal is recorded as a failure and the loop goes on, so each case is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        try {
            c.expect(Parse(c.args));
        } catch (const ZRSTD::Error& err) {
            ADD_FAILURE() << "refused: " << err.what();
        }
    }
}

// Text 10 of ZRSTD means a missing item and 11 an unexpected one. A missing value is named by its
// placeholder: "-path /a -path" names BACKUP_PATH. An unknown option loses its dash: "-xyzzy"
// gives "xyzzy".
TEST_F(CommandLineTest, RefusedCommandLinesNameTheItem) {
    struct Case {
        Args args;
        int text;  // 10: missing, 11: unexpected
        std::string item;
    } cases[] = {
        {{}, 10, "-path"},
        {{"-path", "/a", "-path"}, 10, "BACKUP_PATH"},
        {{"-verify"}, 10, "-path"},
        {{"-verify", "-path", "/b", "-restore"}, 11, "-restore"},
        {{"-rollback", "-path", "/b"}, 11, "-path"},
        {{"-rollback", "-verify", "-path", "/b"}, 11, "-rollback"},
        {{"-path", "/b", "-password_file"}, 10, "PASSWORD_FILE"},
        {{"-path", "/b", "-linux_path"}, 10, "BACKUP_LINUX_PATH"},
        {{"-path", "/b", "-linux_path=/a=b"}, 11, "-linux_path=/a=b"},
        {{"-path", "/b", "-linux_pathology=/a"}, 11, "linux_pathology=/a"},
        {{"-path", "/b", "-restore", "now"}, 11, "now"},
        {{"-path", "/a", "/b"}, 11, "/a"},
        // A "/" begins a path, never an option.
        {{"/path", "/srv/b"}, 11, "/path"},
        {{"-path", "/b", "-xyzzy"}, 11, "xyzzy"},
        {{"-path", "/b", "-rsltfile"}, 10, "Results path"},
        {{"-path", "/b", "-numbackups"}, 10, "numbackups"},
        {{"-path", "/b", "-password"}, 10, "password"},
        {{"-path", "/b", "-pswdenc"}, 10, "PASSWORD"},
        {{"-path", "/b", "-cloudstorkey", "not hex"}, 11, "-cloudstorkey"},
        // A secret given twice is named by its option, never shown.
        {{"-password", "TopSecret", "again", "-path", "/b"}, 11, "-password"},
        {{"-path", "/b", "-cloudpass", "C0FFEE", "EE"}, 11, "-cloudpass"},
    };
    // Every case here is refused by ZRSTD with one parameter, the named item.
    for (const auto& c : cases) ExpectRefused(c.args, "ZRSTD", c.text, {c.item});
}

// A typo is answered with the nearest option; a number that is not one, or
// -numbackups without -use_ts, is refused rather than ignored.
TEST_F(CommandLineTest, RefusalsThatSayWhatToDo) {
    // Unknown options name what was given, without its first dash, and the nearest known option:
    // "--list" gives "-list" and "list". -numbackups with a value that is not a number, or without
    // -use_ts, is refused with its own text.
    struct Case {
        Args args;
        int text;
        std::vector<std::string> params;
    } cases[] = {
        {{"-PATH", "/srv/b"}, ZRBK::kTextUnknownOption, {"PATH", "path"}},
        {{"-path", "/b", "-Restore"}, ZRBK::kTextUnknownOption, {"Restore", "restore"}},
        {{"-path", "/b", "-usets"}, ZRBK::kTextUnknownOption, {"usets", "use_ts"}},
        {{"-path", "/b", "--list"}, ZRBK::kTextUnknownOption, {"-list", "list"}},
        {{"-path", "/b", "-passwordfile", "f"}, ZRBK::kTextUnknownOption, {"passwordfile", "password_file"}},
        {{"-path", "/b", "-use_ts", "-numbackups", "three"}, ZRBK::kTextNumBackupsNotNumber, {"three"}},
        {{"-path", "/b", "-use_ts", "-numbackups", "12abc"}, ZRBK::kTextNumBackupsNotNumber, {"12abc"}},
        {{"-path", "/b", "-numbackups", "3"}, ZRBK::kTextNumBackupsWithoutTs, {}},
    };
    for (const auto& c : cases) ExpectRefused(c.args, ZRBK::messages::kModule, c.text, c.params);
}

// Hex of ProtectLocally is the form -cloudstorkey takes. Handle alone opens it back to the plain
// key, including the non-ASCII "ü".
TEST_F(CommandLineTest, StorageKeyIsOpenedFromItsProtectedForm) {
    const std::string hex = ZRCMPWD::Hex(ZRCMPWD::ProtectLocally("storage key ü"));
    auto line = Handle({"-cloudname", "acct", "-cloudlogin", "id", "-cloudpass", "C0FFEE", "-cloudstorkey", hex});
    EXPECT_EQ(line.wstrS3StorageStorKey, "storage key ü");
}

TEST_F(CommandLineTest, TheRunRequestTakesTheInput) {
    auto line = Handle({"-path", "/b", "-linux_path=/mnt/b", "-restore", "-task", "-use_ts", "-numbackups", "3",
                       "-rsltfile", "/r.ini", "-cloudname", "bucket", "-cloudlogin", "id", "-cloudpass", "C0FFEE",
                       "-cloudpath", "fd", "-cloudtype_azure", "-cloudresname", "res", "-cloudresgroup", "grp",
                       "-cloudappid", "app", "-password", "pw", "-online"});
    // A RunInput built from a handled line carries the run's fields across unchanged.
    const ZRBK::RunInput request(line);
    EXPECT_EQ(request.wstrBackupPath, "/b");
    EXPECT_EQ(request.wstrLinuxBackupPath, "/mnt/b");
    EXPECT_TRUE(request.bRestore);
    EXPECT_TRUE(request.bIsTask);
    EXPECT_TRUE(request.bUseTs);
    EXPECT_EQ(request.nBackupsLimit, 3);
    EXPECT_EQ(request.wstrResultFile, "/r.ini");
    EXPECT_EQ(request.wstrS3StorageName, "bucket");
    EXPECT_EQ(request.wstrS3StorageLogin, "id");
    EXPECT_EQ(request.wstrS3StorageProtectedHexPass, "C0FFEE");
    EXPECT_EQ(request.wstrS3StoragePath, "fd");
    EXPECT_EQ(request.cloudType, ZRBK::kCloudAzure);
    EXPECT_EQ(request.wstrS3ResName, "res");
    EXPECT_EQ(request.wstrS3ResGroup, "grp");
    EXPECT_EQ(request.wstrS3AppID, "app");
    // The line gave a password, yet the request's certificate password stays empty.
    EXPECT_TRUE(request.wstrSaveCertPswd.empty()) << "the console settles the password itself";
    EXPECT_TRUE(request.bOnline);
}

// Secrets appear in the trace only as lengths: "C0FFEE" gives "len(wstrS3StorageProtectedHexPass)
// = 6" and "storage-key" gives 11. None of the three values may appear at all.
TEST_F(CommandLineTest, TraceLineShowsSecretsOnlyByLength) {
    ZRBK::RunInput request;
    request.wstrS3StorageProtectedHexPass = "C0FFEE";
    request.wstrS3StorageStorKey = "storage-key";
    request.wstrSaveCertPswd = "backup-password";
    const std::string line = ZRBK::DescribeForTrace(request);
    EXPECT_NE(line.find("len(wstrS3StorageProtectedHexPass) = 6"), std::string::npos) << line;
    EXPECT_NE(line.find("len(wstrS3StorageStorKey) = 11"), std::string::npos) << line;
    for (const char* secret : {"C0FFEE", "storage-key", "backup-password"})
        EXPECT_EQ(line.find(secret), std::string::npos) << secret;
}

// argv points into the strings in `storage`, so the blanking is read back from the same memory the
// call changed.
TEST_F(CommandLineTest, SecretValuesAreBlankedInTheArgumentMemory) {
    std::vector<std::string> storage = {"zrbackup", "-path",   "/b",         "-password", "pw1", "-savecert", "pw2",
                                        "-pswdenc", "ABCD",    "-cloudpass", "C0FFEE",    "-cloudstorkey", "EE",
                                        "-logfile", "log.txt"};
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ZRBK::HideSecretArguments(static_cast<int>(storage.size()), argv.data());
    // end() - 1 leaves out the trailing nullptr. Each string is read up to its first NUL, so a
    // blanked value reads as "".
    const std::vector<std::string> seen(argv.begin(), argv.end() - 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"zrbackup", "-path", "/b", "-password", "", "-savecert", "", "-pswdenc",
                                              "", "-cloudpass", "", "-cloudstorkey", "", "-logfile", "log.txt"}));
}

}  // namespace

namespace {

// docs/console.md shows the same option table the program uses.
TEST(OptionTable, TheDocsShowTheProgramsOwnTable) {
    // The table starts at the header line and runs to the first empty line after it. If the file
    // or the header is missing, the table stays empty and cannot match.
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/docs/console.md");
    std::string line, table;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line == "| option | values | meaning |") inTable = true;
        // The end test comes before the append, so the blank line is left out. The header line is
        // kept because inTable is set before the append.
        if (inTable && line.empty()) break;
        if (inTable) table += line + "\n";
    }
    EXPECT_EQ(table, ZRBK::OptionsMarkdownTable()) << "docs/console.md should hold:\n" << ZRBK::OptionsMarkdownTable();
}

// The secret options are collected in table order, and IsSecretOption must agree with each one.
TEST(OptionTable, SecretOptionsAreTheTablesSecretOnes) {
    std::vector<std::string> secret;
    for (const auto& o : ZRBK::OptionTable())
        if (o.secret) secret.push_back(o.name);
    EXPECT_EQ(secret, (std::vector<std::string>{"password", "savecert", "pswdenc", "cloudpass", "cloudstorkey"}));
    for (const auto& name : secret) EXPECT_TRUE(ZRBK::IsSecretOption(name)) << name;
}

}  // namespace
