// Backups taken while the service stand-ins keep changing the installation
// must each hold one state: the same generation in the settings, in the
// data folders and in the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "database/mariadb_server.h"
#include "support/generations.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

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
        const long long generation = zrtest::SettingsGeneration(folder);
        ASSERT_NE(generation, -1);
        EXPECT_EQ(zrtest::FileGeneration(folder), generation) << "backup " << i;
        EXPECT_EQ(zrtest::DumpGeneration(folder), generation) << "backup " << i;
        EXPECT_GT(generation, previous) << "the stand-in runs again between backups";
        previous = generation;
    }
}

}  // namespace
