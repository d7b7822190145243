// The guards that take the server's services out of play for a run and
// bring them back when they go, on every way out:
//   - BackupAutoStopServerServices stops the five services in order (or,
//     on a failover cluster, takes the server's cluster group offline) and
//     starts them again in the same order;
//   - BackupAutoPauseServerServices suspends the Administration Server and
//     the Network Agent in place and resumes them;
//   - PauseUpdaterRaii suspends the updater for the same time;
//   - BackupCleverAutoStopServerServices pauses when it may and stops
//     otherwise; the flow holds it for the whole run.
// Each guard has a watchdog process (watchdog.h) that brings back what the
// guard holds if this process dies first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prss/storage.h"
#include "services/auto_stop_svc.h"
#include "services/service_guard.h"
#include "services/watchdog.h"
#include "std/error.h"
#include "svc/process_control.h"
#include "svc/service_lock.h"

namespace ZRBK {

// Switches direct read access on for its life and puts back the mode it found.
class DirectReadAccessScope {
public:
    DirectReadAccessScope() : m_saved(ZRPRSS::Get_DirectReadAccess()) { ZRPRSS::Set_DirectReadAccess(true); }
    ~DirectReadAccessScope() { ZRPRSS::Set_DirectReadAccess(m_saved); }
    DirectReadAccessScope(const DirectReadAccessScope&) = delete;
    DirectReadAccessScope& operator=(const DirectReadAccessScope&) = delete;

private:
    bool m_saved;
};

// The services stopped by the stop guard, in order; each name gets the
// suite's suffix (ZRSTDSVC::GetSuffix).
inline constexpr const char* kServerServices[] = {"zradminserver", "zrnagent", "osnproxy", "zractprx", "zrwebsrv"};

// Their names on this installation, in that order.
std::vector<std::string> ServerServiceNames();

// A failure that says the service manager does not know the service: the
// stop guard leaves such a service alone.
bool IsNotInstalled(const ZRSTD::Error& err) noexcept;

class BackupAutoStopServerServices : public ZRBK::ServiceGuard {
public:
    // Stops everything; a failure undoes what was done and propagates.
    BackupAutoStopServerServices();
    // Starts everything this guard stopped, in the order it was stopped.
    ~BackupAutoStopServerServices() override;
    void Release() noexcept override { StartAll(); }
    // A service that would not start again.
    bool RecoveryFailed() const noexcept override { return m_startFailed; }
    bool Held() const noexcept override { return !m_services.empty() || m_clusterGroup; }

private:
    void StartAll() noexcept;

    // A service this guard dealt with and its recovery in the watchdog.
    struct Service {
        std::shared_ptr<ZRBK::AutoStopSvc> holder;
        size_t recovery;
    };

    std::optional<ServiceWatchdog> m_watchdog;
    std::vector<Service> m_services;
    bool m_startFailed = false;
    std::shared_ptr<ZRBK::AutoStopClusterGroup> m_clusterGroup;
    ZRSTDSVC::ServiceProcessLockPtr m_processLock;
};

class BackupAutoPauseServerServices {
public:
    // Suspends the server, then the agent. If the agent cannot be suspended
    // the server is resumed (or, when it cannot be, *pNeedKillServer is set)
    // and the failure propagates.
    BackupAutoPauseServerServices(ZRSTDSVC::B2bProcessCtlProxyPtr pServerB2BProxy,
                                  ZRSTDSVC::B2bProcessCtlProxyPtr pNagentB2BProxy, bool* pNeedKillServer,
                                  bool* pNeedKillNagent);
    // Resumes both; a process that can no longer be resumed sets its kill flag.
    ~BackupAutoPauseServerServices();
    BackupAutoPauseServerServices(const BackupAutoPauseServerServices&) = delete;
    BackupAutoPauseServerServices& operator=(const BackupAutoPauseServerServices&) = delete;

private:
    DirectReadAccessScope m_directRead;
    ZRSTDSVC::B2bProcessCtlProxyPtr m_pServerB2BProxy;
    ZRSTDSVC::B2bProcessCtlProxyPtr m_pNagentB2BProxy;
    bool* m_pNeedKillServer;
    bool* m_pNeedKillNagent;
    std::optional<ServiceWatchdog> m_watchdog;
};

// Suspends the updater when it runs; its failures are traced only.
class PauseUpdaterRaii {
public:
    PauseUpdaterRaii();
    ~PauseUpdaterRaii();
    PauseUpdaterRaii(const PauseUpdaterRaii&) = delete;
    PauseUpdaterRaii& operator=(const PauseUpdaterRaii&) = delete;

private:
    DirectReadAccessScope m_directRead;
    ZRSTDSVC::B2bProcessCtlProxyPtr m_pUpdaterProxy;
    std::optional<ServiceWatchdog> m_watchdog;
};

class BackupCleverAutoStopServerServices : public ZRBK::ServiceGuard {
public:
    // Pauses the services unless `bForceStop` (a restore) or the pause check
    // says no, and stops them otherwise.
    explicit BackupCleverAutoStopServerServices(bool bForceStop);
    ~BackupCleverAutoStopServerServices() override;
    // Brings everything back; RecoveryFailed() then tells whether a process
    // had to be killed because it could not be resumed.
    void Release() noexcept override;
    bool RecoveryFailed() const noexcept override { return m_recoveryFailed; }
    std::chrono::steady_clock::duration HeldTime() const noexcept override { return m_heldFor; }
    bool Held() const noexcept override { return !m_released; }

private:
    bool CanUsePauseFeature();
    void KillProcess(int pid) noexcept;

    DirectReadAccessScope m_directRead;  // first: put back only after the guards below are gone
    std::unique_ptr<BackupAutoStopServerServices> m_pStop;
    std::unique_ptr<BackupAutoPauseServerServices> m_pPause;
    ZRSTDSVC::B2bProcessCtlProxyPtr m_pServerB2BProxy;
    ZRSTDSVC::B2bProcessCtlProxyPtr m_pNagentB2BProxy;
    std::unique_ptr<PauseUpdaterRaii> m_pUpdater;
    bool m_bNeedRestartAfterBackup = false;
    bool NeedKillServer = false;
    bool NeedKillNagent = false;
    bool m_released = false;
    bool m_recoveryFailed = false;
    std::int32_t m_nServerPid = 0;
    std::int32_t m_nNagentPid = 0;
    std::chrono::steady_clock::time_point m_heldSince;
    std::chrono::steady_clock::duration m_heldFor{};
};

// The duration rule of the pause check: a component started at `startTime`
// (seconds since 1970) has run too long when startTime + hours * 3600, the
// product taken as an unsigned 32-bit number, is before `now`.
bool RunsLongerThan(std::int64_t startTime, std::uint32_t hours, std::int64_t now) noexcept;

}  // namespace ZRBK
