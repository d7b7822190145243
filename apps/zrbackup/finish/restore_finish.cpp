/*
 * Steps around the settings copy: a damage check of the settings storages, the server flags a
 * restored server reads at its next start, and, on a cluster node, a copy of the product and
 * server-flag keys into a settings file. The check raises its failure in the corrupt-storage
 * phase.
 */
#include "finish/restore_finish.h"

#include "common/messages.h"
#include "common/product_version.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "prss/storage.h"
#include "prss/suite_settings.h"
#include "std/error.h"
#include "std/paths.h"
#include "std/trace.h"
#include "svc/settings.h"

namespace ZRBK {
namespace {

}  // namespace

void CheckSettingsStorageCorruption(Reporter& reporter, const BackupPlace&, FlowData&) try {
    ZRSTD::Measure measure("ZRBACKUP", "CheckSettingsStorageCorruption");
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextCheckingStorages));
    // Damaged storages of both products are processed first; only what is still listed afterwards
    // counts below.
    ZRPRSS::ProcessSuspiciousStorages(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion);
    ZRPRSS::ProcessSuspiciousStorages(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion);
    std::vector<std::string> server =
        ZRPRSS::AcquireSuspiciousStorages(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion);
    server.reserve(100);
    std::vector<std::string> agent = ZRPRSS::AcquireSuspiciousStorages(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion);
    // Only the server's list decides failure; when it fails, the message lists server paths then
    // agent paths, one per line.
    if (!server.empty()) {
        std::string paths;
        for (const auto& p : server) paths += p + "\n";
        for (const auto& p : agent) paths += p + "\n";
        ThrowLocalizedError(ZRBK::kTextStoragesCorrupt, paths);
    }
    reporter.StepOk();
} catch (...) {
    // Any failure here, the damage error included, leaves in the kResultCorrupt phase.
    RethrowInPhase(kResultCorrupt);
}

// Comparisons are strict: a version equal to ParseProductVersion("5.0.0409") gives 3, one just
// below it gives 2, and anything from 5.0.1000 on gives 4.
std::uint32_t UpgradeFirstStartFor(std::uint64_t v) {
    if (v < ParseProductVersion("5.0.0369")) return 1;
    if (v < ParseProductVersion("5.0.0409")) return 2;
    if (v < ParseProductVersion("5.0.1000")) return 3;
    return 4;
}

void FinalRestoreServerFlags(const BackupPlace&, const FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "FinalRestoreServerFlags");
    // Only UpgdFirstStart depends on the backup; every other flag gets the same value on each
    // restore.
    ZRPRSS::SaveServerFlag("UpgdFirstStart", UpgradeFirstStartFor(flow.backedUpServerVersion));
    ZRPRSS::SaveServerFlag("UpgdFixRecoveryMode", std::uint32_t{0});
    ZRPRSS::SaveServerFlag("NeedUpgrade", std::uint32_t{2});
    ZRPRSS::SaveServerFlag("UpgdAfterRestore", std::uint32_t{1});
    ZRPRSS::SaveServerFlag("SrvLegacyHstStatCRC", std::uint32_t{0});
    ZRPRSS::SaveServerFlag("UpgdOldSrvPolDone", std::uint32_t{0});
    ZRPRSS::SaveServerFlag("AlterDb2", false);
    ZRPRSS::SaveServerFlag("AfterRestore", std::uint32_t{1});
    ZRPRSS::SaveServerFlag("SrvRestoreDoneLl", std::uint32_t{1});
}

void WriteFoc(const BackupPlace& place) {
    ZRSTD::Measure measure("ZRBACKUP", "WriteFoc");
    // A backup, or a restore on a machine that is not a cluster node, writes nothing.
    if (!place.restore || !ZRSTD_StIfCluster()) return;
    ZRSTD::Trace(4, "ZRBACKUP", "We are a FOC node. Saving registry key to disk.");
    auto coreKey = ZRPRSS::SaveRegKey(ZRPRSS::StGetProductKey(".core", ".independent"));
    const std::string folder = ZRSTD::JoinPath(ZRSTD::GetSettingsDir(), ZRPRSS::kServerProduct);
    ZRSTD::CreateDirectories(folder, 0750);
    auto foc = ZRPRSS::CreateSettingsStorage(ZRSTD::JoinPath(folder, "foc_ss.dat"), ZRPRSS::kCreateIfMissing,
                                             ZRPRSS::kAccessReadWrite);
    // Each saved key gets its own section in foc_ss.dat: created when absent, then its content
    // replaced by the key.
    foc->CreateIfMissing(".core", ".independent", "ZRNAG_FOC_KEY_SECTION");
    foc->Replace(".core", ".independent", "ZRNAG_FOC_KEY_SECTION", *coreKey);
    auto flagsKey =
        ZRPRSS::SaveRegKey(ZRPRSS::StGetProductKey(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion) + "\\ServerFlags");
    foc->CreateIfMissing(".core", ".independent", "ZRNAG_FOC_SRVFLAGS_SECTION");
    foc->Replace(".core", ".independent", "ZRNAG_FOC_SRVFLAGS_SECTION", *flagsKey);
    ZRSTD::Trace(4, "ZRBACKUP", "...OK saving registry key to disk.");
}

}  // namespace ZRBK
