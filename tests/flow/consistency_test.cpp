// Backups taken while the service stand-ins keep changing the installation
// must each hold one state: the same generation in the settings, in the
// data folders and in the database.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "database/mariadb_server.h"
#include "db/dump_container.h"
#include "par/serialize.h"
#include "std/unique_fd.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// The generation of the server's row (table "zrsrvd_state") in the dump file.
long long DumpGeneration(const std::string& path) {
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    const ZRDB::DumpReader reader(fd.Get(), path);
    const auto& entries = reader.Index().entries;
    std::string block;
    for (const auto& entry : entries) {
        if (entry.kind != ZRDB::DumpEntryKind::Rows || reader.ReadObject(entries[entry.table]).name != "zrsrvd_state") continue;
        reader.ReadBlock(entry, block);
        ZRDB::RowReader rows(block, 2);
        while (rows.Next())
            if (rows.Values()[0] == "zradminserver") return std::stoll(std::string(*rows.Values()[1]));
    }
    return -1;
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
