/*
 * Reads and writes the Network Agent's host id in the agent's private settings, and carries the
 * server's identity across a backup and a restore. On backup, ProcessServerIdAndHostId copies the
 * server id, host id, long id and database name into the server-info tree of FlowData. On restore
 * it takes the host id back from that tree, writes a fresh server id, then runs four cleanup and
 * store steps through Tolerated, whose failures are only traced. ProcessSpl, on restore only,
 * passes security-policy data from the same tree to the policy object.
 */
#include "identity/identity.h"

#include "prss/security_policy.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/events.h"
#include "std/file.h"
#include "std/guid.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// Section of the agent's settings holding ZRNAG_HOSTID and ZRNAG_LONGID.
constexpr const char* kHostIdSection = "ZRNAG_HOSTID_SECTION";

// Tells the Network Agent (component "86" of "1103"/"1.0.0.0") that its
// host id was replaced.
void PublishHostIdChanged() {
    ZRSTD::Report("ZRNAG_HOSTID_CHAGED: product 1103, version 1.0.0.0, component 86", "ZRNAG",
                  ZRSTD::kEventComponent);
}

}  // namespace

HostId LoadHostId() {
    HostId id;
    try {
        auto storage = ZRPRSS::CreateSettingsStorage(
            ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion), ZRPRSS::kOpenExisting,
            ZRPRSS::kAccessRead);
        auto section = storage->Read(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, kHostIdSection);
        id.hostId = section->GetString("ZRNAG_HOSTID");
        // ZRNAG_LONGID is optional; it is stored as a signed long and read back through a cast, so
        // a long id above INT64_MAX comes back intact.
        if (section->Has("ZRNAG_LONGID")) id.longId = static_cast<std::uint64_t>(section->GetLong("ZRNAG_LONGID"));
    } catch (const ZRSTD::Error& e) {
        ZRSTD::SayFailure2(5, e, "ZRNAG", "ZRBK::LoadHostId");
        ZRSTD::SayFailure2(1, e, "ZRNAG", "ZRBK::LoadHostId");
        // Any ZRSTD::Error discards a half-read result: the id comes back empty with longId 0.
        id = {};
    }
    ZRSTD::Trace(4, "ZRNAG", "LoadHostId: {}, {}", id.hostId, id.longId);
    return id;
}

void StoreHostId(const HostId& id) {
    auto storage = ZRPRSS::CreateSettingsStorage(
        ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion), ZRPRSS::kCreateIfMissing,
        ZRPRSS::kAccessReadWrite);
    // The section must exist before Update writes to it.
    storage->CreateIfMissing(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, kHostIdSection);
    ZRPAR::Params values;
    values.Replace("ZRNAG_HOSTID", id.hostId);
    values.Replace("ZRNAG_LONGID", static_cast<std::int64_t>(id.longId));
    storage->Update(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, kHostIdSection, values);
    // The agent is told only after the new values are stored.
    PublishHostIdChanged();
}

namespace {

// Runs a restore step that must not stop the restore.
template <typename Step>
void Tolerated(const char* what, Step step) {
    try {
        step();
    } catch (...) {
        // Every exception is traced and swallowed, so the next step still runs.
        ZRSTD::SayCurrentFailure(5, "ZRBACKUP", what);
        ZRSTD::SayCurrentFailure(1, "ZRBACKUP", what);
    }
}

}  // namespace

std::string WorkingStoragesFolder() { return ZRSTD::JoinPath(ZRSTD::GetDefaultDataRoot(), ".working/storages"); }

void ProcessServerIdAndHostId(const BackupPlace& place, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "ProcessServerIdAndHostId");
    auto storage = ZRPRSS::CreateSettingsStorage(flow.wstrSettingsStoragePath, ZRPRSS::kCreateIfMissing,
                                                 ZRPRSS::kAccessReadWrite);
    auto& info = *flow.pSrvInfo;
    if (!place.restore) {
        ZRBK::HostId id = ZRBK::LoadHostId();
        auto section = storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87");
        info.Replace("ZRSRV_SP_SERVERID", section->GetString("ZRSRV_SP_SERVERID"));
        info.Replace("ZRNAG_HOSTID", id.hostId);
        info.Replace("ZRNAG_LONGID", static_cast<std::int64_t>(id.longId));
        info.Replace("ZRSRV_DATABASENAME", section->GetString("ZRSRV_DATABASENAME"));
        return;
    }

    ZRBK::HostId id{info.GetString("ZRNAG_HOSTID"), 0};
    ZRPAR::Params serverId;
    // A new GUID makes the restored server distinct from the one backed up; unlike the later
    // steps, a failure here stops the restore.
    serverId.Replace("ZRSRV_SP_SERVERID", ZRSTD::CreateGUIDString());
    storage->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87", serverId);

    Tolerated("ProcessServerIdAndHostId", [] {
        const std::string storages = WorkingStoragesFolder();
        ZRSTD::DeletePath(storages);
        // The working storages folder is dropped and recreated empty with mode 0750.
        ZRSTD::CreateDirectories(storages, 0750);
    });
    Tolerated("ProcessServerIdAndHostId", [&] {
        // The name comes from the settings: quoted as an identifier, never raw.
        GetConnection(flow)->ExecuteStatement("use " + GetLiterals(flow).MakeIdentifier(flow.wstrDbName));
    });
    Tolerated("ProcessServerIdAndHostId", [&] {
        // The long id stays 0 when the backup's tree holds none.
        if (const ZRPAR::Value* longId = info.Find("ZRNAG_LONGID"))
            id.longId = static_cast<std::uint64_t>(longId->AsLong("ZRNAG_LONGID"));
        ZRBK::StoreHostId(id);
    });
    // Removes the agent's server-data section from the flow's settings storage.
    Tolerated("ProcessServerIdAndHostId",
              [&] { storage->Delete(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "ZRNAG_SECTION_SERVERDATA"); });
}

void ProcessSpl(const BackupPlace& place, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "ProcessSpl");
    // The policy object is fetched before the restore check, so a backup also asks for it.
    auto policy = ZRPRSS::GetSecurityPolicy2();
    if (!place.restore) return;
    const ZRPAR::Value* data = ZRPAR::GetValue(*flow.pSrvInfo, {"ZRBQP_ExtraData"}, "ZRBQP_SplData");
    // A backup without ZRBQP_SplData leaves the policy as it is; data of any kind but binary
    // throws.
    if (!data) return;
    if (data->GetKind() != ZRPAR::Kind::Binary) ZRSTD::ThrowError("ZRPAR", ZRPAR::kErrorWrongKind, {"ZRBQP_SplData"});
    policy->SetPolicyData(data->AsBinary());
}

}  // namespace ZRBK
