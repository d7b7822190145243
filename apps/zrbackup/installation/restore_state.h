// The installation's own record of a restore: while a restore rewrites the
// server, the server flag ZRPRSS::kRestoreUnfinishedFlag says so, and no
// backup or restore runs over an installation whose last restore did not
// finish. A failover-cluster node keeps no such flag: the cluster decides
// which node runs the server.
#pragma once

namespace ZRBK {

// Before a restore's first write, and when a failed restore could not put
// the installation back.
void MarkRestoreUnfinished();
// After a restore finished, or its safety copy was put back.
void MarkRestoreFinished();
// Whether the flag says a restore did not finish.
bool RestoreUnfinished();
// Refuses a run (with an event) while the flag says a restore did not finish.
void RefuseUnfinishedRestore();

}  // namespace ZRBK
