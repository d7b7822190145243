// The export of the database as an Azure SQL package. The suite's export
// tool cannot run here (it needs Azure SQL); a small script stands in for
// it, records what it was given and answers as each case asks.
#include <sys/stat.h>

#include <sstream>

#include "database/bacpac.h"
#include "db/connection_string.h"
#include "pwd/local_protection.h"
#include "mssql/sql_step_fixture.h"
#include "std/paths.h"

namespace {

namespace fs = std::filesystem;

using zrtest::ErrorOf;

class Bacpac : public zrtest::SqlStepTest {
protected:
    Bacpac() {
        ZRSTD::CreateDirectories(ZRSTD::GetSettingsDir(), 0750);
        auto info = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kProductInfo, 3),
                                                  ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
        ZRPAR::Params product;
        product.Replace("Folder", installFolder);
        info->Update("1093", "1.0.0.0", ZRPRSS::kProductInfoSection, product);
        fs::create_directories(installFolder);
    }
    ~Bacpac() override { fs::remove(programTool); }

    // A stand-in tool: records its arguments (one a line) into `args`, then runs `body`.
    void Tool(const std::string& path, const std::string& body) const {
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    std::vector<std::string> Args() const {
        std::vector<std::string> lines;
        std::istringstream in(zrtest::ReadAll(args));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The program's message an export raises (0: none).
    int Export(std::string* text = nullptr) {
        try {
            ZRBK::CreateBacpac(reporter, {folder, false}, flow);
            return 0;
        } catch (const ZRSTD::Error& err) {
            if (text) *text = err.what();
            return err.Loc() && err.Loc()->module == ZRBK::messages::kModule ? err.Loc()->code : -1;
        }
    }

    std::string installFolder = m_root / "opt";
    std::string installTool = installFolder + "/zrbacpacgen";
    std::string programTool = ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), "zrbacpacgen");
    std::string args = m_work / "args";
};

// One test: the stand-in in the program's folder is shared by all cases.
TEST_F(Bacpac, RunsTheSuitesExportToolAndReportsWhatItSays) {
    const std::string exportFile = folder + "/orvsqldb.bacpac";
    {
        SCOPED_TRACE("no tool anywhere");
        EXPECT_EQ(Export(), 48);
    }
    {
        SCOPED_TRACE("the tool in the program's folder");
        Tool(programTool, "echo program > \"$3\"");
        EXPECT_EQ(Export(), 0);
        EXPECT_EQ(zrtest::ReadAll(exportFile), "program\n");
    }
    {
        SCOPED_TRACE("the installation's tool first");
        Tool(installTool, "echo installation > \"$3\"");
        EXPECT_EQ(Export(), 0);
        EXPECT_EQ(zrtest::ReadAll(exportFile), "installation\n");
        const auto given = Args();
        ASSERT_EQ(given.size(), 4u);
        // The connection string, sealed for this machine; the database; the files.
        ZRCMPWD::Bytes sealed;
        ASSERT_TRUE(ZRCMPWD::Unhex(given[0], sealed));
        const auto plain = ZRCMPWD::UnprotectData(sealed);
        std::string expected, database;
        ZRDB::GenerateConnectionString(expected, database, *flow.pConnectionParams);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), expected);
        EXPECT_NE(expected.find("Password=secret;"), std::string::npos);
        EXPECT_EQ(given[1], "OrvDB");
        EXPECT_EQ(given[2], exportFile);
        // The tool's logs are gone.
        EXPECT_FALSE(fs::exists(fs::path(given[3]).parent_path()));
    }
    struct Case {
        const char* name;
        const char* body;
        int message;
        const char* text;
    } cases[] = {
        {"standard output first", "echo out; echo file > \"$4\"; echo err >&2; exit 2", 49,
         "Backup generating for Azure fails: out\n"},
        {"then the error file", "echo file > \"$4\"; echo err >&2; exit 2", 49, "Backup generating for Azure fails: file\n"},
        {"then standard error", "echo 'Login failed for user' >&2; exit 1", 49,
         "Backup generating for Azure fails: Login failed for user\n"},
        {"nothing said", "exit 1", 50, "Unexpected error occurred while backup generating for Azure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tool(installTool, c.body);
        std::string text;
        EXPECT_EQ(Export(&text), c.message);
        EXPECT_EQ(text, c.text);
        EXPECT_FALSE(fs::exists(fs::path(Args().at(3)).parent_path()));
    }
}

}  // namespace
