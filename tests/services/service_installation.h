// An installation of the suite whose services run: a fresh root with the
// storages the services use, and the zrsrvd stand-ins under the
// installation's own supervisord (scripts/services). Shared by the service
// tests and the pause benchmark.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "prss/storage.h"
#include "services/guards.h"
#include "support/owned.h"
#include "support/run.h"
#include "svc/command.h"
#include "svc/runtime_info.h"
#include "svc/scm.h"

namespace zrsvctest {

inline const std::vector<std::string> kFiveServices = {"zradminserver", "zrnagent", "osnproxy", "zractprx", "zrwebsrv"};
inline const ZRSTDSVC::ComponentId kServerId{"1093", "1.0.0.0", "87", "1093-87"};
inline const ZRSTDSVC::ComponentId kNagentId{"1103", "1.0.0.0", "86", "1103-86"};

struct ServiceStatus {
    std::string state;  // RUNNING, STOPPED, FATAL ... ; empty when not installed
    int pid = 0;
};

struct JournalLine {
    std::string event;  // start, stop, fail
    std::string service;
    int pid = 0;
};

// The state letter of a process (R, S, T, Z ...), 0 when it does not exist.
inline char ProcessState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Polls `done` until it is true or `timeout` has passed; returns its last answer.
template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ServicedInstallation {
public:
    ServicedInstallation() {
        ::setenv("ZRSUITE_ROOT", m_dir.Path().c_str(), 1);
        auto server = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                    ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
        ZRPAR::Params agent;
        agent.Replace("NagentConnName", kNagentId.instance);
        server->Update("1103", "1.0.0.0", "86", agent);
        server->Create("1093", "1.0.0.0", "");
        ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kRuntimeInfo, 3),
                                      ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
        // A start that fails or runs out of time may have started supervisord
        // already: it is stopped here, since a constructor that throws gets
        // no destructor.
        std::string failure;
        try {
            auto r = ZRSTDSVC::RunCommand({std::string(ZR_SOURCE_DIR) + "/scripts/services", "start", m_dir.Path(),
                                           zrtest::BinaryPath("tools/zrsrvd/zrsrvd")});
            if (r.exitCode != 0) failure = r.output;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            Stop();
            throw std::runtime_error("scripts/services start failed: " + failure);
        }
        // The stand-ins that write publish their runtime information once
        // they run; wait for it so every test starts from running services.
        for (const auto& id : {kServerId, kNagentId}) {
            WaitFor([&] { return ZRPRCI_GetRuntimeInfo(RuntimeLocation(), id)->Has(ZRSTDSVC::kPid); },
                    std::chrono::seconds(10));
        }
    }

    ~ServicedInstallation() { Stop(); }

    const std::string& Root() const { return m_dir.Path(); }

    std::string Supervisorctl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"supervisorctl", "-c", Root() + "/run/supervisord.conf"};
        argv.insert(argv.end(), args.begin(), args.end());
        return ZRSTDSVC::RunCommand(argv).output;
    }

    // Every installed service's status, from one supervisorctl call.
    std::map<std::string, ServiceStatus> Statuses() const {
        std::map<std::string, ServiceStatus> statuses;
        std::istringstream lines(Supervisorctl({"status"}));
        std::string text;
        while (std::getline(lines, text)) {
            std::istringstream line(text);
            std::string name, word;
            ServiceStatus status;
            line >> name >> status.state;
            if (status.state == "RUNNING" && line >> word && word == "pid" && line >> word) {
                status.pid = std::atoi(word.c_str());
            }
            if (!name.empty()) statuses[name] = status;
        }
        return statuses;
    }

    ServiceStatus Status(const std::string& service) const {
        auto all = Statuses();
        auto found = all.find(service);
        return found == all.end() ? ServiceStatus{} : found->second;
    }

    bool AllRunning(const std::vector<std::string>& services) const {
        auto all = Statuses();
        for (const auto& s : services) {
            const ServiceStatus& st = all[s];
            if (st.state != "RUNNING" || ProcessState(st.pid) == 'T') return false;
        }
        return true;
    }

    std::vector<JournalLine> Journal() const {
        std::vector<JournalLine> lines;
        std::ifstream in(Root() + "/log/zrsrvd.journal");
        std::string ms;
        JournalLine line;
        while (in >> ms >> line.event >> line.service >> line.pid) lines.push_back(line);
        return lines;
    }

    // The generation a stand-in last wrote into its settings section and its state file.
    long long SettingsGeneration(const std::string& product) const {
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        const char* section = product == "1093" ? "ZRSRV_CONSRVINIT" : "ZRSRVD_STATE";
        return storage->Read(product, "1.0.0.0", section)->GetLong("Generation");
    }
    long long FileGeneration(const std::string& service) const {
        std::ifstream in(Root() + "/data/dat/zrsrvd/" + service + "/state.txt");
        std::string word;
        long long generation = -1;
        in >> word >> generation;
        return generation;
    }

    static std::string RuntimeLocation() { return ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kRuntimeInfo, 0); }

private:
    void Stop() const noexcept {
        zrtest::Run(std::string(ZR_SOURCE_DIR) + "/scripts/services", {"stop", m_dir.Path()});
    }

    zrtest::TempDir m_dir;
    zrtest::Owned m_owned{"stop services " + m_dir.Path()};
};

// The flow's guard for a test's scope; when it goes, `lost` tells whether
// bringing the services back lost a process.
class HeldGuard {
public:
    HeldGuard(bool& lost, bool forceStop) : m_guard(forceStop), m_lost(lost) { m_lost = false; }
    ~HeldGuard() {
        m_guard.Release();
        m_lost = m_guard.RecoveryFailed();
    }
    HeldGuard(const HeldGuard&) = delete;
    HeldGuard& operator=(const HeldGuard&) = delete;

private:
    ZRBK::BackupCleverAutoStopServerServices m_guard;
    bool& m_lost;
};

}  // namespace zrsvctest
