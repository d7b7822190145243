// The clever guard: pauses the services when it may, stops them otherwise,
// and suspends the updater in either case.
#include <chrono>

#include "common/messages.h"
#include "common/module.h"
#include "prss/storage.h"
#include "services/guards.h"
#include "std/error.h"
#include "std/trace.h"
#include "svc/settings.h"

namespace ZRBK {
namespace {

// 720 hours is 30 days; the server flag SrvOnlinePauseBackupDuration overrides it.
constexpr std::uint32_t kDefaultPauseDurationHours = 720;

const ZRSTDSVC::ComponentId kServerId{ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87", "1093-87"};

struct RuntimeFacts {
    std::int64_t startTime = -1;  // seconds since 1970, -1 when unknown
    std::int32_t pid = 0;
};

// A field that is missing or of another kind keeps its default, so an unknown start time stays -1,
// which CanUsePauseFeature treats as grounds not to pause.
RuntimeFacts ReadRuntimeFacts(const ZRSTDSVC::ComponentId& id) {
    auto info = ZRPRCI_GetRuntimeInfo(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kRuntimeInfo, 3), id);
    RuntimeFacts facts;
    const ZRPAR::Value* start = info->Find(ZRSTDSVC::kLastStartTime);
    // The stored time is in milliseconds and is cut down to whole seconds.
    if (start && start->GetKind() == ZRPAR::Kind::DateTime) facts.startTime = start->AsDateTime().unixMillis / 1000;
    const ZRPAR::Value* pid = info->Find(ZRSTDSVC::kPid);
    if (pid && pid->GetKind() == ZRPAR::Kind::Int) facts.pid = pid->AsInt();
    return facts;
}

}  // namespace

bool RunsLongerThan(std::int64_t startTime, std::uint32_t hours, std::int64_t now) noexcept {
    std::uint32_t seconds = hours * 3600u;  // wraps as an unsigned 32-bit product
    // With startTime 1,000,000 and 720 hours, the span is 2,592,000 s, so this is true once now
    // exceeds 3,592,000.
    return startTime + static_cast<std::int64_t>(seconds) < now;
}

BackupCleverAutoStopServerServices::BackupCleverAutoStopServerServices(bool bForceStop) {
    ZRSTD::Measure measure(ZRBK::kModule,
                           "ZRBK::BackupCleverAutoStopServerServices::BackupCleverAutoStopServerServices", 1);
    ZRSTD::Trace(1, ZRBK::kModule, "Create BackupCleverAutoStopServerServices");

    // CanUsePauseFeature also fills the two proxies and the pids used below, so it must run before
    // the pause guard is built.
    const bool mayPause = !bForceStop && CanUsePauseFeature();
    // The hold time runs from here until Release.
    m_heldSince = std::chrono::steady_clock::now();
    if (mayPause) {
        try {
            m_pPause = std::make_unique<BackupAutoPauseServerServices>(m_pServerB2BProxy, m_pNagentB2BProxy,
                                                                        &NeedKillServer, &NeedKillNagent);
        } catch (...) {
            ZRSTD::Error failure = ZRSTD::ConvertCurrentException();
            ZRSTD::SayFailure2(4, failure, ZRBK::kModule, "BackupCleverAutoStopServerServices");
            ZRSTD::Trace(4, ZRBK::kModule, "Failure initialize BackupAutoPauseServerServices. NeedKillServer = {}",
                         static_cast<int>(NeedKillServer));
            // If the failed pause attempt left the server needing a kill, the server is killed and
            // the failure rethrown with the recovery-failed message; otherwise the guard falls
            // back to stopping the services.
            if (NeedKillServer) {
                KillProcess(m_nServerPid);
                throw failure.WithLoc(ZRSTD::LocRecord{ZRBK::messages::kModule, ZRBK::kTextServiceRecoveryFailed, {}});
            }
        }
    }
    if (!m_pPause) m_pStop = std::make_unique<BackupAutoStopServerServices>();
    // The updater is suspended whether the services were paused or stopped.
    m_pUpdater = std::make_unique<PauseUpdaterRaii>();
    ZRSTD::Trace(1, ZRBK::kModule, "Services held ({})", m_pPause ? "paused" : "stopped");
}

BackupCleverAutoStopServerServices::~BackupCleverAutoStopServerServices() { Release(); }

void BackupCleverAutoStopServerServices::Release() noexcept {
    // Runs once: a later call, or the destructor after an explicit Release, does nothing.
    if (m_released) return;
    m_released = true;
    ZRSTD::Measure measure(ZRBK::kModule,
                           "ZRBK::BackupCleverAutoStopServerServices::~BackupCleverAutoStopServerServices", 1);
    ZRSTD::Trace(1, ZRBK::kModule, "Destroy BackupCleverAutoStopServerServices");
    // The flags are cleared first, so only what sets them again during this release leads to a
    // kill at the end.
    NeedKillServer = false;
    NeedKillNagent = false;
    if (m_bNeedRestartAfterBackup) {
        // A suspended process cannot stop gracefully (it would get its stop
        // signal only when set going, and the service manager would kill it
        // first), so the paused processes are resumed before the restart.
        m_pPause.reset();
        try {
            // A new stop guard stops the services; its release below starts them again, which
            // gives the restart.
            auto restart = std::make_unique<BackupAutoStopServerServices>();
            m_pStop = std::move(restart);  // a stop guard held before goes now, after the new one
        } catch (...) {
            ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "~BackupCleverAutoStopServerServices");
        }
    }
    if (m_pStop) {
        // Release starts the stopped services again, and its recovery failure carries over to this
        // guard.
        m_pStop->Release();
        if (m_pStop->RecoveryFailed()) m_recoveryFailed = true;
        m_pStop.reset();
    }
    m_pPause.reset();
    m_pUpdater.reset();
    m_heldFor = std::chrono::steady_clock::now() - m_heldSince;
    ZRSTD::Trace(1, ZRBK::kModule, "Services released, held for {:.3f} s",
                 std::chrono::duration<double>(m_heldFor).count());
    ZRSTD::Trace(4, ZRBK::kModule,
                 "Destroy BackupCleverAutoStopServerServices complete. NeedKillServer = {}, NeedKillNagent = {}",
                 static_cast<unsigned>(NeedKillServer), static_cast<unsigned>(NeedKillNagent));
    // A process still flagged after every guard has gone is killed, and the release counts as a
    // failed recovery.
    if (NeedKillServer) {
        KillProcess(m_nServerPid);
        m_recoveryFailed = true;
    }
    if (NeedKillNagent) {
        KillProcess(m_nNagentPid);
        m_recoveryFailed = true;
    }
}

bool BackupCleverAutoStopServerServices::CanUsePauseFeature() {
    // A cluster server or the disable flag rules out pausing from the start, but the checks below
    // still run to fill the proxies and pids.
    bool canPause = !ZRSTD_StIfCluster() && !ZRPRSS::LoadServerFlag("SrvOnlinePauseBackupDisable", false);
    try {
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        std::string nagentInstance =
            storage->Read(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "86")->GetString("NagentConnName");
        const ZRSTDSVC::ComponentId nagentId{ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "86", nagentInstance};

        m_pServerB2BProxy = ZRSTDSVC::Instantiate(kServerId, true);
        if (!m_pServerB2BProxy) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"m_pServerB2BProxy"});
        m_pNagentB2BProxy = ZRSTDSVC::Instantiate(nagentId, true);
        if (!m_pNagentB2BProxy) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"m_pNagentB2BProxy"});

        RuntimeFacts server = ReadRuntimeFacts(kServerId);
        RuntimeFacts nagent = ReadRuntimeFacts(nagentId);
        // Pausing needs both start times; without them the restart decision is dropped at the end
        // as well.
        if (server.startTime == -1 || nagent.startTime == -1) canPause = false;
        m_nServerPid = server.pid;
        m_nNagentPid = nagent.pid;

        std::uint32_t hours = ZRPRSS::LoadServerFlag("SrvOnlinePauseBackupDuration", kDefaultPauseDurationHours);
        std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
        // A restart is wanted when either process has run longer than the configured hours.
        if (RunsLongerThan(server.startTime, hours, now) || RunsLongerThan(nagent.startTime, hours, now)) {
            m_bNeedRestartAfterBackup = true;
        }
    } catch (...) {
        // Any failure here means no pause and no restart.
        ZRSTD::SayCurrentFailure(1, ZRBK::kModule, "CanUsePauseFeature");
        m_bNeedRestartAfterBackup = false;
        return false;
    }
    if (!canPause) m_bNeedRestartAfterBackup = false;
    ZRSTD::Trace(4, ZRBK::kModule, "Check CanUsePauseFeature: {}, m_bNeedRestartAfterBackup = {}",
                 static_cast<unsigned>(canPause), static_cast<unsigned>(m_bNeedRestartAfterBackup));
    return canPause;
}

void BackupCleverAutoStopServerServices::KillProcess(int pid) noexcept {
    ZRSTD::Trace(4, ZRBK::kModule, "Kill process {}", pid);
    try {
        // A failure to terminate is only traced, so Release and the constructor's failure path go
        // on.
        ZRSTD_TerminateProcess(pid);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, ZRBK::kModule, "KillProcess");
    }
}

}  // namespace ZRBK
