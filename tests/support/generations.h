// The generation a backup caught of each place the service stand-ins stamp
// (tools/zrsrvd): a backup of one moment holds the same number in all three.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "dump/dump_container.h"
#include "par/serialize.h"
#include "std/unique_fd.h"

namespace zrtest {

// The server's row of table "zrsrvd_state" in the backup's database dump.
inline long long DumpGeneration(const std::string& backup) {
    const std::string path = backup + "/orvsqldb.bkp";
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

// The server's state file in the backup's data folder "Internal".
inline long long FileGeneration(const std::string& backup) {
    std::ifstream in(backup + "/Internal/zrsrvd/zradminserver/state.txt");
    std::string word;
    long long generation = -1;
    in >> word >> generation;
    return generation;
}

// The generation of the server's churn folder in the backup's data folder
// "Internal": the last line of "log", when the folder holds exactly what
// the stand-in leaves after that generation ("new-G", "old-<G-1>",
// "old-<G-2>" and "log"); -1 when it holds anything else, such as files
// of two generations.
inline long long ChurnGeneration(const std::string& backup) {
    const std::string dir = backup + "/Internal/zrsrvd/zradminserver/churn";
    std::ifstream log(dir + "/log");
    long long generation = -1;
    for (std::string word; log >> word >> generation;) {
    }
    if (generation < 3) return -1;
    std::set<std::string> expected = {"log", "new-" + std::to_string(generation),
                                      "old-" + std::to_string(generation - 1), "old-" + std::to_string(generation - 2)};
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) found.insert(e.path().filename().string());
    return found == expected ? generation : -1;
}

// The server's settings section in the backup's "srvinfo.dat".
inline long long SettingsGeneration(const std::string& backup) {
    auto info = ZRPAR::DeserializeFromFile(backup + "/srvinfo.dat");
    const ZRPAR::Value* value = ZRPAR::GetValue(*info, {"ZRBQP_ServerSettings", "ZRSRV_CONSRVINIT"}, "Generation");
    return value ? value->AsLong() : -1;
}

}  // namespace zrtest
