// zrsrvd: a stand-in for the suite's services. Run as
//   zrsrvd --service NAME [--interval MS]
// with ZRSUITE_ROOT naming the installation. As "zradminserver" and
// "zrnagent" it behaves like a server that keeps changing the installation:
// it publishes its runtime information, the Administration Server holds its
// service lock, and every interval it makes one change stamped with a new
// generation number in each place it writes:
//   - a settings section of the server's storage ("ZRSRV_CONSRVINIT" of
//     "1093", "ZRSRVD_STATE" of "1103"), values "Generation" and "Service";
//   - <data>/dat/zrsrvd/<service>/state.txt, "generation N", replaced atomically;
//   - <data>/dat/zrsrvd/<service>/churn/, a folder that changes the way a
//     busy service's folders do: "log" grows by the line "generation N",
//     "new-N" appears, "new-<N-1>" is renamed "old-<N-1>" and "old-<N-3>"
//     is deleted;
//   - when the server's database is a MySQL one (section "87" holds
//     "ZRSRV_CONNECTION_DATA"): the row of the service in table
//     "zrsrvd_state" (service, generation) of that database.
// A change is made inside a ZRSTDSVC::ChangeScope, so a suspended stand-in has
// the same generation in every place. As "zrupdater" it only publishes its
// runtime information; the other services just run.
//
// Each start and stop is appended to <log>/zrsrvd.journal
// ("<unix ms> start|stop|fail <service> <pid>"), so tests see the order in
// which services went down and came up. A change that cannot be written
// ends the process with exit code 1 (a service that fails to start).
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/db_connection.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/paths.h"
#include "svc/process_control.h"
#include "svc/runtime_info.h"
#include "svc/service_lock.h"

namespace {

std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop = true; }

// The server stamps a section that every backup copies whole, so a backup
// shows which generation it caught; the agent stamps a section of its own.
const char* StateSectionOf(const std::string& product) {
    return product == ZRPRSS::kServerProduct ? "ZRSRV_CONSRVINIT" : "ZRSRVD_STATE";
}

struct ServiceRole {
    const char* name;
    std::optional<ZRSTDSVC::ComponentId> id;  // published runtime information
    const char* changedProduct;             // product whose state section it changes, or null
    bool holdsServiceLock;
};

std::string NagentInstance(ZRPRSS::SettingsStorage& server) {
    // The agent names its instance on its first start when the installation
    // has no name for it yet.
    ZRPAR::ParamsPtr section;
    if (server.Exists(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "86"))
        section = server.Read(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "86");
    if (section && section->Has("NagentConnName")) return section->GetString("NagentConnName");
    ZRPAR::Params name;
    name.Replace("NagentConnName", std::string("1103-86"));
    server.Update(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "86", name);
    return "1103-86";
}

// The agent's instance is read from the settings (NagentInstance) when it starts.
std::optional<ServiceRole> RoleOf(const std::string& service) {
    if (service == "zradminserver")
        return ServiceRole{"zradminserver",
                           ZRSTDSVC::ComponentId{ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87", "1093-87"},
                           ZRPRSS::kServerProduct, true};
    if (service == "zrnagent")
        return ServiceRole{"zrnagent", ZRSTDSVC::ComponentId{ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "86", ""},
                           ZRPRSS::kAgentProduct, false};
    if (service == "zrupdater")
        return ServiceRole{
            "zrupdater",
            ZRSTDSVC::ComponentId{ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "UP2DATE", "UP2DATE_COMP_WELLKNOWN"},
            nullptr, false};
    for (const char* idle : {"osnproxy", "zractprx", "zrwebsrv"})
        if (service == idle) return ServiceRole{idle, std::nullopt, nullptr, false};
    return std::nullopt;
}

void Journal(const char* what, const std::string& service) {
    ZRSTD::CreateDirectories(ZRSTD::GetLogDir(), 0750);
    std::string path = ZRSTD::JoinPath(ZRSTD::GetLogDir(), "zrsrvd.journal");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    std::string line = fmt::format("{} {} {} {}\n", ms, what, service, ::getpid());
    ssize_t ignored = ::write(fd, line.data(), line.size());  // one write: lines of several services never mix
    (void)ignored;
    ::close(fd);
}

std::string StateFile(const std::string& service) {
    // Under "dat", one of the data folders a backup copies.
    return ZRSTD::JoinPath(ZRSTD::GetDefaultDataRoot(), "dat/zrsrvd/" + service + "/state.txt");
}

long long ReadFileGeneration(const std::string& path) {
    long long generation = 0;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "generation %lld", &generation) != 1) generation = 0;
        std::fclose(f);
    }
    return generation;
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
    std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) ZRSTD::ThrowSystemError(errno, tmp);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        err = ok ? errno : err;
        ::unlink(tmp.c_str());
        ZRSTD::ThrowSystemError(err, path);
    }
}

// One round of the churn folder (see the top of the file).
void Churn(const std::string& service, long long generation) {
    const std::string dir = ZRSTD::JoinPath(ZRSTD::GetDefaultDataRoot(), "dat/zrsrvd/" + service + "/churn") + "/";
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) ZRSTD::ThrowSystemError(errno, dir);
    const std::string line = fmt::format("generation {}\n", generation);
    const int fd = ::open((dir + "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) ZRSTD::ThrowSystemError(errno, dir + "log");
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) ZRSTD::ThrowSystemError(EIO, dir + "log");
    // Appears whole to anyone who looks after the change (it is made inside
    // the change scope); no sync, so a round costs little.
    const std::string created = dir + fmt::format("new-{}", generation);
    const int nfd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (nfd < 0) ZRSTD::ThrowSystemError(errno, created);
    const bool whole = ::write(nfd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(nfd);
    if (!whole) ZRSTD::ThrowSystemError(EIO, created);
    // Gaps after a restore or a failed change are fine: missing names are skipped.
    if (::rename((dir + fmt::format("new-{}", generation - 1)).c_str(),
                 (dir + fmt::format("old-{}", generation - 1)).c_str()) != 0 && errno != ENOENT)
        ZRSTD::ThrowSystemError(errno, dir);
    if (::unlink((dir + fmt::format("old-{}", generation - 3)).c_str()) != 0 && errno != ENOENT)
        ZRSTD::ThrowSystemError(errno, dir);
}

// The server's database, when the installation has one.
ZRDB::DbConnStoragePtr OpenDatabase(ZRPRSS::SettingsStorage& server) {
    if (!server.Exists(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87")) return nullptr;
    auto settings = server.Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87");
    const ZRPAR::Value* connection = settings->Find("ZRSRV_CONNECTION_DATA");
    // The heartbeat table is written in MySQL's dialect.
    if (!connection || ZRDB::EngineOf(*connection->AsParams("ZRSRV_CONNECTION_DATA")) != "MYSQL") return nullptr;
    auto db = ZRDB_CreateDbConnStorageSingle(*connection->AsParams("ZRSRV_CONNECTION_DATA"));
    db->GetConnection()->ExecuteStatement(
        "CREATE TABLE IF NOT EXISTS zrsrvd_state (service VARCHAR(64) PRIMARY KEY, generation BIGINT NOT NULL)");
    return db;
}

// Keeps changing the installation until told to stop.
void ChangeLoop(const ServiceRole& role, ZRPRSS::SettingsStorage& server, std::chrono::milliseconds interval) {
    auto db = OpenDatabase(server);
    std::string file = StateFile(role.name);
    // Generations go on from the last one written, also across restarts.
    long long generation = ReadFileGeneration(file);
    const char* section = StateSectionOf(role.changedProduct);
    if (server.Exists(role.changedProduct, ZRPRSS::kSettingsVersion, section)) {
        generation = std::max<long long>(
            generation, server.Read(role.changedProduct, ZRPRSS::kSettingsVersion, section)->GetLong("Generation", 0));
    }
    while (!g_stop) {
        ++generation;
        {
            ZRSTDSVC::ChangeScope change(*role.id);
            ZRPAR::Params state;
            state.Replace("Generation", static_cast<std::int64_t>(generation));
            state.Replace("Service", std::string(role.name));
            server.Update(role.changedProduct, ZRPRSS::kSettingsVersion, section, state);
            WriteFileAtomically(file, fmt::format("generation {}\n", generation));
            Churn(role.name, generation);
            if (db) {
                auto connection = db->GetConnection();
                connection->ExecuteStatement(fmt::format(
                    "INSERT INTO zrsrvd_state VALUES ({}, {}) ON DUPLICATE KEY UPDATE generation = VALUES(generation)",
                    connection->MakeStringLiteral(role.name, false), generation));
            }
        }
        std::this_thread::sleep_for(interval);
    }
}

void WaitForStop() {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The part of a service's life between its start and stop lines.
void Serve(ServiceRole& role, std::chrono::milliseconds interval) {
    if (!role.id) return WaitForStop();
    // The service's data folder first: a service that cannot have it fails at once.
    if (role.changedProduct) {
        ZRSTD::CreateDirectories(ZRSTD::JoinPath(ZRSTD::GetDefaultDataRoot(), std::string("dat/zrsrvd/") + role.name), 0750);
    }
    auto server = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                ZRPRSS::kOpenExisting, ZRPRSS::kAccessReadWrite);
    if (std::string(role.name) == "zrnagent") role.id->instance = NagentInstance(*server);
    ZRSTDSVC::ServiceProcessLockPtr lock;
    if (role.holdsServiceLock) {
        // While a backup holds the lock the service waits before it touches anything.
        lock = ZRSTDSVC::AcquireLockForService(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, role.name);
        while (!g_stop && !lock->Wait(200)) {
        }
    }
    if (g_stop) return;
    ZRSTDSVC::PublishOwnRuntimeInfo(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kRuntimeInfo, 3), *role.id);
    if (role.changedProduct) return ChangeLoop(role, *server, interval);
    WaitForStop();
}

int Run(const std::string& service, std::chrono::milliseconds interval) {
    auto role = RoleOf(service);
    if (!role) {
        std::fprintf(stderr, "zrsrvd: unknown service '%s'\n", service.c_str());
        return 2;
    }
    Journal("start", service);
    Serve(*role, interval);
    Journal("stop", service);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string service;
    int intervalMs = 25;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--service") == 0) service = argv[i + 1];
        else if (std::strcmp(argv[i], "--interval") == 0) intervalMs = std::atoi(argv[i + 1]);
    }
    if (service.empty() || intervalMs <= 0) {
        std::fputs("usage: zrsrvd --service NAME [--interval MS]\n", stderr);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;  // no SA_RESTART: a wait ends early on a stop signal
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    try {
        return Run(service, std::chrono::milliseconds(intervalMs));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zrsrvd %s: %s\n", service.c_str(), e.what());
        Journal("fail", service);
        return 1;
    }
}
