// The stop guard: the five services (or the cluster group) stopped for the
// guard's life.
#include "common/module.h"
#include "prss/storage.h"
#include "services/guards.h"
#include "std/error.h"
#include "std/trace.h"
#include "svc/cluster.h"
#include "svc/settings.h"

namespace ZRBK {
namespace {

constexpr int kProcessLockWaitMs = 30000;

}  // namespace

std::vector<std::string> ServerServiceNames() {
    const std::string suffix = ZRSTDSVC::GetSuffix();
    std::vector<std::string> names;
    for (const char* base : kServerServices) names.push_back(base + suffix);
    return names;
}

bool IsNotInstalled(const ZRSTD::Error& err) noexcept {
    return err.Module() == "ZRSTD" && err.Code() == ZRSTD::kErrorServiceNotInstalled;
}

BackupAutoStopServerServices::BackupAutoStopServerServices() {
    ZRSTD::Measure measure(ZRBK::kModule, "ZRBK::BackupAutoStopServerServices::BackupAutoStopServerServices");
    try {
        if (ZRSTD_StIfCluster()) {
            // On a cluster node the cluster owns the services: only the group is taken offline.
            m_watchdog.emplace(std::vector<ServiceWatchdog::Recovery>{{ZRSTDSVC::StartClusterGroupCommand()}});
            m_watchdog->Arm(0);
            m_clusterGroup = std::make_shared<ZRBK::AutoStopClusterGroup>();
            if (!m_clusterGroup->StoppedByMe()) m_watchdog->Disarm(0);
        } else {
            const std::vector<std::string> names = ServerServiceNames();
            std::vector<ServiceWatchdog::Recovery> recoveries;
            auto scm = ZRSTDSVC::ConnectScm("", ZRSTDSVC::kAccessQuery | ZRSTDSVC::kAccessControl);
            for (const auto& name : names) recoveries.push_back({scm->StartCommand(name)});
            m_watchdog.emplace(std::move(recoveries));
            m_services.reserve(names.size());
            for (size_t i = 0; i < names.size(); ++i) {
                m_watchdog->Arm(i);
                try {
                    m_services.push_back({std::make_shared<ZRBK::AutoStopSvc>(names[i]), i});
                } catch (const ZRSTD::Error& err) {
                    m_watchdog->Disarm(i);
                    ZRSTD::SayFailure2(4, err, ZRBK::kModule, "BackupAutoStopServerServices");
                    if (!IsNotInstalled(err)) throw;
                    continue;  // not installed: neither stopped nor started by this guard
                }
                if (!m_services.back().holder->StoppedByMe()) m_watchdog->Disarm(i);
            }
        }
        // Always taken: a switch that skipped it has no place in what ships.
        m_processLock =
            ZRSTDSVC::AcquireLockForService(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "zradminserver");
        if (!m_processLock->Wait(kProcessLockWaitMs)) {
            throw ZRSTD::Error("ZRSTD", ZRSTD::kErrorAccessDenied, {m_processLock->Path()})
                .WithMessage("The Administration Server's process lock was not released in time");
        }
    } catch (...) {
        StartAll();
        throw;
    }
}

BackupAutoStopServerServices::~BackupAutoStopServerServices() {
    ZRSTD::Measure measure(ZRBK::kModule, "ZRBK::BackupAutoStopServerServices::~BackupAutoStopServerServices");
    StartAll();
}

// The lock goes first, so that the Administration Server can take it as it starts.
void BackupAutoStopServerServices::StartAll() noexcept {
    m_processLock.reset();
    if (m_clusterGroup) {
        m_clusterGroup.reset();
        m_watchdog->Disarm(0);
    }
    for (auto& service : m_services) {
        if (!service.holder->Restart()) m_startFailed = true;
        service.holder.reset();
        m_watchdog->Disarm(service.recovery);
    }
    m_services.clear();
}

}  // namespace ZRBK
