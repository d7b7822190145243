// The generation a backup caught of each place the service stand-ins stamp
// (tools/zrsrvd): a backup of one moment holds the same number in all three.
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "par/serialize.h"

namespace zrtest {

// The server's row of table "zrsrvd_state" in the backup's database dump.
inline long long DumpGeneration(const std::string& backup) {
    std::ifstream in(backup + "/orvsqldb.bkp");
    std::stringstream dump;
    dump << in.rdbuf();
    std::smatch match;
    const std::string text = dump.str();
    if (!std::regex_search(text, match, std::regex(R"(\('zradminserver',(\d+)\))"))) return -1;
    return std::stoll(match[1]);
}

// The server's state file in the backup's data folder "Internal".
inline long long FileGeneration(const std::string& backup) {
    std::ifstream in(backup + "/Internal/zrsrvd/zradminserver/state.txt");
    std::string word;
    long long generation = -1;
    in >> word >> generation;
    return generation;
}

// The server's settings section in the backup's "srvinfo.dat".
inline long long SettingsGeneration(const std::string& backup) {
    auto info = ZRPAR::DeserializeFromFile(backup + "/srvinfo.dat");
    const ZRPAR::Value* value = ZRPAR::GetValue(*info, {"ZRBQP_ServerSettings", "ZRSRV_CONSRVINIT"}, "Generation");
    return value ? value->AsLong() : -1;
}

}  // namespace zrtest
