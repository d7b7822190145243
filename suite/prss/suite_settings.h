// Suite-wide modes of this installation (whether it is a failover-cluster
// node is a service setting: ZRSTD_StIfCluster, svc/settings.h), kept in the registry stand-in
// (section "SuiteModes" of "1093"/"1.0.0.0").
#pragma once

#include <string>

#include "par/params.h"

namespace ZRPRSS {

// The server runs in B2B cloud mode.
bool IsB2bCloud();

// Modes named by the mode errors below.
enum SuiteMode : int { kModeB2bCloud = 1 };
// The errors for a mode that an operation requires or does not support.
[[noreturn]] void ThrowRequiredModes(int mode);
[[noreturn]] void ThrowUnsupportedModes(int mode);

// The registry key path of a product ("Components/34/<product>/<version>").
std::string StGetProductKey(const std::string& product, const std::string& version);

// A snapshot of a registry key as a tree: a product key
// ("Components/34/<product>/<version>") gives one nested tree per key below
// it; a key with one more part gives that key's values.
ZRPAR::ParamsPtr SaveRegKey(const std::string& keyPath);
}
