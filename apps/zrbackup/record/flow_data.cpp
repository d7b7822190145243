// The run record's access to the database layer.
#include "record/flow_data.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRBK {

void FlowData::CheckConStorage() {
    try {
        if (!pDbStorage) {
            if (!pConnectionParams) ZRSTD::ThrowGeneral("Assertion failed: pConnectionParams");
            pDbStorage = ZRDB_CreateDbConnStorageSingle(*pConnectionParams);
        }
        if (!pDbStorage) ZRSTD::ThrowGeneral("Assertion failed: m_pDbStorage");
    } catch (const ZRSTD::Error& e) {
        ZRSTD::SayFailure2(5, e, "ZRBACKUP", "FlowData::CheckConStorage");
        throw;
    }
}

ZRDB::DbConnectionPtr GetConnection(FlowData& flow) {
    flow.CheckConStorage();
    // A connection that broke is given up; the storage opens a new one.
    if (!flow.pConnection || flow.pConnection->IsBroken()) flow.pConnection = flow.pDbStorage->GetConnection();
    return flow.pConnection;
}

ZRDB::DbLiterals& GetLiterals(FlowData& flow) {
    flow.CheckConStorage();
    if (!flow.pLiterals) flow.pLiterals = flow.pDbStorage->GetLiterals();
    if (!flow.pLiterals) ZRSTD::ThrowGeneral("Assertion failed: pLiterals");
    return *flow.pLiterals;
}

}  // namespace ZRBK
