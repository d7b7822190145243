// The Debian packages that the test packaging.Build made, and what the
// packaging tests share about them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/throwaway_system.h"

namespace zrpkgtest {

inline const std::string kRoot = "/var/opt/orvantaworks/fleetdesk";

inline std::string Architecture() {
    auto r = zrtest::Run("/usr/bin/dpkg", {"--print-architecture"});
    return r.output.substr(0, r.output.find('\n'));
}

// The package file of `name` ("zrbackup", "zrbackup-wizard", "zrsuite-tools")
// of this version.
inline std::string Deb(const std::string& name) {
    return std::string(ZR_BINARY_DIR) + "/packages/" + name + "_" + ZR_VERSION + "_" + Architecture() + ".deb";
}

// dpkg in the throwaway system: its maintainer scripts see a system with
// /dev and /proc, as on a machine.
inline zrtest::RunResult Dpkg(const zrtest::ThrowawaySystem& system, std::vector<std::string> args) {
    args.insert(args.begin(), "dpkg");
    return system.Run(args);
}

inline zrtest::RunResult InstallBoth(const zrtest::ThrowawaySystem& system) {
    return Dpkg(system, {"--install", Deb("zrbackup"), Deb("zrsuite-tools")});
}

}  // namespace zrpkgtest
