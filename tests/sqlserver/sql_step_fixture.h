// What the tests of the SQL Server database step share: the scripted SQL
// Server of tests/support (reached through the real ODBC driver), a run
// record aimed at it, a backup folder, and the statements the server got,
// with the questions the step asks on the way written as short tags.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/result_code.h"
#include "mssql/mssql_fixture.h"
#include "prss/storage.h"
#include "record/flow_data.h"

namespace zrtest {

namespace fs = std::filesystem;

// The text of the SQL string literal that follows `after` in a statement
// ('...' or N'...', quotes doubled inside).
inline std::string LiteralAfter(const std::string& statement, const std::string& after) {
    size_t at = statement.find(after);
    if (at == std::string::npos) return {};
    at += after.size();
    while (at < statement.size() && statement[at] == ' ') ++at;
    if (at < statement.size() && statement[at] == 'N') ++at;
    std::string text;
    for (size_t i = at + 1; i < statement.size(); ++i) {
        if (statement[i] != '\'') {
            text += statement[i];
        } else if (i + 1 < statement.size() && statement[i + 1] == '\'') {
            text += '\'';
            ++i;
        } else {
            break;
        }
    }
    return text;
}

// A file of a database or of a backup as the server lists it.
struct ServerFile {
    std::string name, physical, type;
};

// Statements with the questions the database step asks on its way (the
// layer's checks, the version, the catalog of files, the probe of the
// connection after an error) written as short tags.
inline std::vector<std::string> Tagged(const std::vector<std::string>& statements) {
    std::vector<std::string> steps;
    for (const std::string& s : statements) {
        if (s.find("@@VERSION") != std::string::npos) steps.push_back("<linux?>");
        else if (s.find("dm_hadr_database_replica_states") != std::string::npos) steps.push_back("<alwayson?>");
        else if (s.find("sys.database_mirroring WHERE database_id") != std::string::npos) steps.push_back("<mirrored?>");
        else if (s.find("sysprocesses") != std::string::npos) steps.push_back("<sessions?>");
        else if (s.find("DATABASEPROPERTYEX") != std::string::npos) steps.push_back("<labels>");
        else if (s.find("SERVERPROPERTY('ProductVersion')") != std::string::npos) steps.push_back("<version>");
        else if (s.find("sys.master_files") != std::string::npos) steps.push_back("<files>");
        else if (s == "SELECT 0") steps.push_back("<alive?>");  // the layer's probe after an error
        else steps.push_back(s);
    }
    return steps;
}

class SqlStepTest : public SqlServerTest {
protected:
    SqlStepTest() {
        ZRERR::InitModuleLocalizationDefaults(ZRBCKP::kModule, ZRBCKP::AllTexts());
        ZRBK_SetResultCode(0);
        fs::create_directories(folder);
        flow.nBackupDbType = flow.nInstalledDbType = ZRBK::kDbSqlServer;
        flow.wstrDbName = "OrvDB";
        flow.pConnectionParams = server.ConnectionParams("zrsrv", "secret", "OrvDB");
    }

    // What a plain database server on Windows answers; rules a test adds
    // before this call win. BACKUP writes `kBackupContent` where the
    // statement says (through `LocalPath`), RESTORE FILELISTONLY lists
    // `backupFiles`, the catalog lists `databaseFiles`.
    void Defaults() {
        const TdsColumn text{"t"};
        const TdsColumn count{"n", TdsType::Int};
        server.On("@@VERSION", TdsReply().Rows({text}, {{"Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)\n\t"
                                                          "Standard Edition on Windows Server 2019 Standard 10.0 <X64>"}}));
        server.On("SERVERPROPERTY\\('ProductVersion'\\)", TdsReply().Rows({text, count}, {{"15.0.2000.5", "3"}}));
        server.On("dm_hadr_database_replica_states", TdsReply().Rows({count}, {{"0"}}));
        server.On("sys\\.database_mirroring WHERE database_id", TdsReply().Rows({count}, {{"0"}}));
        server.On("sysprocesses", TdsReply().Rows({{"spid", TdsType::Int}}, {}));
        server.On("DATABASEPROPERTYEX", TdsReply().Rows({text, text}, {{flow.wstrDbName, "ONLINE"}}));
        server.On("^BACKUP DATABASE", [this](const std::string& statement) {
            const std::string path = LocalPath(LiteralAfter(statement, "TO DISK="));
            std::ofstream(path, std::ios::binary) << kBackupContent;
            return TdsReply().Info(3014, "BACKUP DATABASE successfully processed.");
        });
        server.On("sys\\.master_files", [this](const std::string&) { return FileRows(databaseFiles); });
        server.On("^RESTORE FILELISTONLY", [this](const std::string&) { return FileRows(backupFiles); });
    }

    static TdsReply FileRows(const std::vector<ServerFile>& files) {
        std::vector<TdsRow> rows;
        for (const auto& f : files) rows.push_back({f.name, f.physical, f.type});
        return TdsReply().Rows({{"name"}, {"physical_name"}, {"type"}}, rows);
    }

    // The statements so far, the step's questions as tags.
    std::vector<std::string> Sent() const { return Tagged(server.Statements()); }

    static void Flag(const char* name, std::uint32_t value) { ZRSRV::SaveServerFlag(name, value); }

    // Where the scripted server writes a file it is given by path.
    std::function<std::string(const std::string&)> LocalPath = [](const std::string& path) { return path; };

    static constexpr const char* kBackupContent = "TAPE native backup of the scripted server";
    TempDir m_work;
    std::string folder = m_work / "backup";
    ZRBK::FlowData flow;
    std::vector<ServerFile> databaseFiles{{"OrvDB", "C:\\Data\\OrvDB.mdf", "ROWS"}, {"OrvDB_log", "C:\\Logs\\OrvDB_log.ldf", "LOG"}};
    std::vector<ServerFile> backupFiles{{"OrvDB", "D:\\Old\\OrvDB.mdf", "D"}, {"OrvDB_log", "D:\\Old\\OrvDB_log.ldf", "L"}};
};

}  // namespace zrtest
