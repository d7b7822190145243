// The restore of a SQL Server database that belongs to an AlwaysOn
// availability group or to a mirroring pair: the database leaves the group
// (or the pair), is restored on every server that holds a copy — with
// recovery on this one, without on the others — and joins again. Each step
// is a progress line.
//
// A failing restore on one server does not stop the sequence: the group or
// pair is joined again first, then that failure ends the step. A failure
// of any other statement carries message 6.
#pragma once

#include "database/sql_server.h"

namespace ZRBK {

void RestoreAlwaysOnServer(Reporter& reporter, FlowData& flow, ZRDB::DbConnection& current,
                           const ServerBackupFile& file);
void RestoreMirroringServer(Reporter& reporter, FlowData& flow, ZRDB::DbConnection& current,
                            const ServerBackupFile& file);

}  // namespace ZRBK
