// The server's resource group on a failover cluster, taken offline and
// brought back through the cluster's control program (Pacemaker's
// "pcs resource disable|enable GROUP --wait=N"; see settings.h).
#pragma once

#include <string>
#include <vector>

namespace ZRSTDSVC {

// Takes the group offline and waits for it; true when this call did so,
// false when the group was already disabled.
bool StopClusterGroup();
// Brings the group back online and waits for it.
void StartClusterGroup();
// The command StartClusterGroup runs, for the guards' watchdog.
std::vector<std::string> StartClusterGroupCommand();

}  // namespace ZRSTDSVC
