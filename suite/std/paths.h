// Where the suite's installation lives. Everything is found under one root,
// $ZRSUITE_ROOT (default /var/opt/orvantaworks/fleetdesk).
#pragma once

#include <string>

namespace ZRSTD {

// The root when ZRSUITE_ROOT is not set.
inline constexpr const char* kDefaultSuiteRoot = "/var/opt/orvantaworks/fleetdesk";

std::string GetSuiteRoot();
std::string GetSettingsDir();        // <root>/etc
std::string GetDefaultDataRoot();    // <root>/data
std::string GetLogDir();             // <root>/log
std::string GetRunDir();             // <root>/run (locks)
std::string GetModuleDirectory();    // the folder of the running executable

// Creates a folder and its parents; an existing folder is fine.
void CreateDirectories(const std::string& path, unsigned mode = 0755);
// Joins two path parts with exactly one separator.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace ZRSTD
