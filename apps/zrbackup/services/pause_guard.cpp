// The pause guards: the Administration Server and the Network Agent, and
// the updater, suspended in place for the guard's life.
#include "common/module.h"
#include "prss/storage.h"
#include "services/guards.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

const ZRSTDSVC::ComponentId kUpdaterId{ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "UP2DATE",
                                     "UP2DATE_COMP_WELLKNOWN"};

// Throws an invalid-argument error naming the parameter when the proxy is null.
void CheckPresent(const ZRSTDSVC::B2bProcessCtlProxyPtr& proxy, const char* text) {
    if (!proxy) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {text});
}

// Resumes a suspended process; one that is lost (or fails to resume) sets
// its kill flag instead.
void ResumeOrMarkLost(ZRSTDSVC::B2bProcessCtlProxy& proxy, bool* pNeedKill) noexcept {
    // An IsResumable that answers no, or any throw from IsResumable or Resume, ends at the kill
    // flag. It is noexcept because the destructor calls it.
    try {
        if (proxy.IsResumable()) {
            proxy.Resume();
            return;
        }
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "BackupAutoPauseServerServices::Resume");
    }
    *pNeedKill = true;
}

}  // namespace

BackupAutoPauseServerServices::BackupAutoPauseServerServices(ZRSTDSVC::B2bProcessCtlProxyPtr pServerB2BProxy,
                                                             ZRSTDSVC::B2bProcessCtlProxyPtr pNagentB2BProxy,
                                                             bool* pNeedKillServer, bool* pNeedKillNagent)
    : m_pServerB2BProxy(std::move(pServerB2BProxy)),
      m_pNagentB2BProxy(std::move(pNagentB2BProxy)),
      m_pNeedKillServer(pNeedKillServer),
      m_pNeedKillNagent(pNeedKillNagent) {
    ZRSTD::Measure measure(ZRBK::kModule, "ZRBK::BackupAutoPauseServerServices::BackupAutoPauseServerServices");
    // Both checks come before any effect, so a null proxy throws with no watchdog started, nothing
    // suspended and the caller's flags untouched.
    CheckPresent(m_pServerB2BProxy, "pServerB2BProxy");
    CheckPresent(m_pNagentB2BProxy, "pNagentB2BProxy");
    *m_pNeedKillServer = false;
    *m_pNeedKillNagent = false;
    ZRSTD::Trace(1, ZRBK::kModule, "Create BackupAutoPauseServerServices");
    // Recovery 0 is the server and 1 is the agent. Each has an empty command and a continuePid, so
    // if this process dies, the watchdog sends SIGCONT to whichever is armed.
    m_watchdog.emplace(std::vector<ServiceWatchdog::Recovery>{{{}, m_pServerB2BProxy->Pid()},
                                                              {{}, m_pNagentB2BProxy->Pid()}});

    ZRSTD::Trace(1, ZRBK::kModule, "Try suspend server");
    // Armed before Suspend, so a death during or right after the suspend still resumes the server.
    // A failed suspend disarms it and propagates; the destructor does not run.
    m_watchdog->Arm(0);
    try {
        m_pServerB2BProxy->Suspend();
    } catch (...) {
        m_watchdog->Disarm(0);
        throw;
    }
    ZRSTD::Trace(1, ZRBK::kModule, "Success suspend server");

    try {
        ZRSTD::Trace(1, ZRBK::kModule, "Try suspend nagent");
        m_watchdog->Arm(1);
        m_pNagentB2BProxy->Suspend();
        ZRSTD::Trace(1, ZRBK::kModule, "Success suspend nagent");
    } catch (...) {
        // Kept aside because the rollback below has its own try/catch; it is rethrown at the end
        // once the server is settled.
        auto failure = std::current_exception();
        m_watchdog->Disarm(1);
        ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "BackupAutoPauseServerServices");
        ZRSTD::Trace(1, ZRBK::kModule, "Try rollback server");
        bool resumed = false;
        try {
            if (m_pServerB2BProxy->IsResumable()) {
                m_pServerB2BProxy->Resume();
                resumed = true;
                ZRSTD::Trace(1, ZRBK::kModule, "Success rollback server");
            } else {
                // Throwing here sends the not-resumable case into the same catch, so both paths
                // trace and leave `resumed` false.
                ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorTimeout, {"Resume server service fault"});
            }
        } catch (...) {
            ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "BackupAutoPauseServerServices");
        }
        if (!resumed) *m_pNeedKillServer = true;
        // Disarmed even when the server stays suspended: the kill flag reports it to the caller
        // instead.
        m_watchdog->Disarm(0);
        std::rethrow_exception(failure);
    }
}

BackupAutoPauseServerServices::~BackupAutoPauseServerServices() {
    ZRSTD::Measure measure(ZRBK::kModule, "ZRBK::BackupAutoPauseServerServices::~BackupAutoPauseServerServices");
    ZRSTD::Trace(1, ZRBK::kModule, "Destroy BackupAutoPauseServerServices");
    // The server comes first, then the agent. Each stays armed in the watchdog until its own
    // attempt is over. m_watchdog is always set here, since a finished constructor emplaced it.
    ResumeOrMarkLost(*m_pServerB2BProxy, m_pNeedKillServer);
    m_watchdog->Disarm(0);
    ResumeOrMarkLost(*m_pNagentB2BProxy, m_pNeedKillNagent);
    m_watchdog->Disarm(1);
    m_pServerB2BProxy.reset();
    m_pNagentB2BProxy.reset();
}

PauseUpdaterRaii::PauseUpdaterRaii() {
    ZRSTD::Measure measure(ZRBK::kModule, "ZRBK::PauseUpdaterRaii::PauseUpdaterRaii");
    try {
        // Any throw leaves the proxy null. A proxy is kept only when the updater is found, and
        // only then is a watchdog made.
        m_pUpdaterProxy = ZRSTDSVC::Instantiate(kUpdaterId, false);
        if (m_pUpdaterProxy) {
            m_watchdog.emplace(std::vector<ServiceWatchdog::Recovery>{{{}, m_pUpdaterProxy->Pid()}});
            ZRSTD::Trace(1, ZRBK::kModule, "Try suspend updater");
            m_watchdog->Arm(0);
            m_pUpdaterProxy->Suspend();
            ZRSTD::Trace(1, ZRBK::kModule, "Success suspend updater");
        }
    } catch (...) {
        // If Suspend threw, the proxy stays set and recovery 0 stays armed, so the destructor
        // still tries Resume and then disarms.
        ZRSTD::SayCurrentFailure(1, ZRBK::kModule, "PauseUpdaterRaii");
    }
}

PauseUpdaterRaii::~PauseUpdaterRaii() {
    ZRSTD::Measure measure(ZRBK::kModule, "ZRBK::PauseUpdaterRaii::~PauseUpdaterRaii");
    if (!m_pUpdaterProxy) return;
    try {
        ZRSTD::Trace(1, ZRBK::kModule, "Try resume updater");
        m_pUpdaterProxy->Resume();
        ZRSTD::Trace(1, ZRBK::kModule, "Success resume updater");
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "~PauseUpdaterRaii");
    }
    // Checked because the proxy may have been obtained while the watchdog was never made. It is
    // disarmed even after a failed resume, since the updater has no kill flag.
    if (m_watchdog) m_watchdog->Disarm(0);
    m_pUpdaterProxy.reset();
}

}  // namespace ZRBK
