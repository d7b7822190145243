// Backups taken while the service stand-ins keep changing the installation
// must each hold one state: the same generation in the settings, in the
// data folders and in the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "database/mariadb_server.h"
#include "par/serialize.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// The generation of the server's row in the database dump.
long long DumpGeneration(const std::string& path) {
    std::ifstream in(path);
    std::stringstream dump;
    dump << in.rdbuf();
    std::smatch match;
    const std::string text = dump.str();
    if (!std::regex_search(text, match, std::regex(R"(\('zradminserver',(\d+)\))"))) return -1;
    return std::stoll(match[1]);
}

long long FileGeneration(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    long long generation = -1;
    in >> word >> generation;
    return generation;
}

TEST(Consistency, EveryBackupHoldsOneGeneration) {
    ZR_REQUIRE_MARIADB();
    zrtest::MariaDbServer db;
    ASSERT_TRUE(db.Started());
    zrtest::DbInstallation inst(db);
    ASSERT_TRUE(inst.Ready());
    const std::string services = std::string(ZR_SOURCE_DIR) + "/scripts/services";
    auto started = zrtest::Run(services, {"start", inst.Root(), zrtest::BinaryPath("tools/zrsrvd/zrsrvd")});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    struct StopServices {
        std::string script, root;
        ~StopServices() { zrtest::Run(script, {"stop", root}); }
    } stop{services, inst.Root()};
    // Let the stand-ins write a few generations first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    long long previous = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string folder = inst / ("backup" + std::to_string(i));
        auto r = zrtest::Run(zrtest::BinaryPath("apps/zrbackup/zrbackup"), {"-path", folder, "-password", "pw"},
                             {.env = {{"ZRSUITE_ROOT", inst.Root()}}});
        ASSERT_NE(r.output.find("Operation completed successfully !"), std::string::npos) << r.output;
        auto info = ZRPAR::DeserializeFromFile(folder + "/srvinfo.dat");
        const ZRPAR::Value* settings = ZRPAR::GetValue(*info, {"ZRBQP_ServerSettings", "ZRSRV_CONSRVINIT"}, "Generation");
        ASSERT_NE(settings, nullptr);
        const long long generation = settings->AsLong();
        EXPECT_EQ(FileGeneration(folder + "/Internal/zrsrvd/zradminserver/state.txt"), generation) << "backup " << i;
        EXPECT_EQ(DumpGeneration(folder + "/orvsqldb.bkp"), generation) << "backup " << i;
        EXPECT_GT(generation, previous) << "the stand-in runs again between backups";
        previous = generation;
    }
}

}  // namespace
