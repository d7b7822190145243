/*
 * Controls services on this machine through supervisorctl or systemctl, behind the Scm interface.
 * ConnectScm picks one of them: supervisorctl bound to a readable supervisord.conf in the run
 * directory, else systemctl when systemd runs, else supervisorctl with no config. Each
 * implementation checks the service name, runs its command through RunCommand and reads the
 * output. A missing service raises the service-not-installed error, and any other failure raises a
 * general error with the exit code and the trimmed output.
 */
#include "svc/scm.h"

#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "std/error.h"
#include "std/paths.h"
#include "std/trace.h"
#include "svc/command.h"

namespace ZRSTDSVC {
namespace {

constexpr const char* kTrace = "ZRSTDSVC";

[[noreturn]] void ThrowNotInstalled(const std::string& name) {
    throw ZRSTD::Error("ZRSTD", ZRSTD::kErrorServiceNotInstalled, {name})
        .WithMessage(fmt::format("The service '{}' is not installed", name));
}

[[noreturn]] void ThrowCommandFailed(const std::string& what, const std::string& name, const CommandResult& r) {
    // After formatting, trailing line ends and blanks from the captured output are cut, so the
    // message ends in text.
    std::string text = fmt::format("{} of service '{}' failed (exit code {}): {}", what, name, r.exitCode, r.output);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    ZRSTD::ThrowGeneral(text);
}

void CheckWait(int wait) {
    // Only kWaitUntilDone is accepted; any other wait value raises invalid-arg.
    if (wait != kWaitUntilDone) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("wait {}", wait)});
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// supervisorctl answers each name with a line "NAME: stopped", "NAME: started"
// or "NAME: ERROR (reason)"; its exit code alone does not tell the reasons apart.
class SupervisorScm : public Scm {
public:
    explicit SupervisorScm(std::string config) : m_config(std::move(config)) {}

    bool StopService(const std::string& name, int wait) override {
        CheckWait(wait);
        CommandResult r = RunCommand(Command("stop", name));
        if (Contains(r.output, name + ": stopped")) return true;
        // The success line is matched together with the name, as in "db: stopped"; a not-running
        // answer returns false, meaning this call stopped nothing.
        if (Contains(r.output, "ERROR (not running)")) return false;
        if (Contains(r.output, "ERROR (no such process)")) ThrowNotInstalled(name);
        // ThrowCommandFailed never returns, so nothing needs to follow it.
        ThrowCommandFailed("Stop", name, r);
    }

    void StartService(const std::string& name, int wait) override {
        CheckWait(wait);
        CommandResult r = RunCommand(Command("start", name));
        // An already started program counts as success, so a repeated start does no harm.
        if (Contains(r.output, name + ": started") || Contains(r.output, "ERROR (already started)")) return;
        if (Contains(r.output, "ERROR (no such process)")) ThrowNotInstalled(name);
        ThrowCommandFailed("Start", name, r);
    }

    // "NAME   RUNNING   pid 12, uptime ...": the state is the word after the name.
    ServiceState QueryService(const std::string& name) override {
        CommandResult r = RunCommand(Command("status", name));
        if (Contains(r.output, "ERROR (no such process)")) ThrowNotInstalled(name);
        std::istringstream line(r.output);
        std::string shown, state;
        // For "db RUNNING pid 12, uptime 0:01:02", shown is "db" and state is "RUNNING"; any other
        // first word, such as an error text, raises a query failure.
        line >> shown >> state;
        if (shown != name || state.empty()) ThrowCommandFailed("Query", name, r);
        if (state == "RUNNING") return ServiceState::kRunning;
        // EXITED, a program that ended on its own, counts as stopped; any other state, such as
        // STARTING or FATAL, gives kOther.
        if (state == "STOPPED" || state == "EXITED") return ServiceState::kStopped;
        return ServiceState::kOther;
    }

    std::vector<std::string> StartCommand(const std::string& name) const override {
        auto argv = Command("start", name);
        // Unlike the commands run here, the returned command names the program by the path
        // FindProgram gives.
        argv[0] = FindProgram(argv[0]);
        return argv;
    }

    const char* Manager() const noexcept override { return "supervisord"; }

private:
    std::vector<std::string> Command(const char* verb, const std::string& name) const {
        CheckName(name, "service name");
        // supervisorctl reads "all" as every program it runs.
        if (name == "all") ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"service name 'all'"});
        std::vector<std::string> argv{"supervisorctl"};
        // "-c" goes before the verb so that supervisorctl talks to the supervisord of that
        // configuration.
        if (!m_config.empty()) argv.insert(argv.end(), {"-c", m_config});
        argv.insert(argv.end(), {verb, name});
        return argv;
    }

    std::string m_config;  // empty: the system's supervisord
};

// systemctl stop and start wait for the unit's job to finish. "show" tells
// whether the unit is known and whether it runs.
class SystemdScm : public Scm {
public:
    bool StopService(const std::string& name, int wait) override {
        CheckWait(wait);
        const std::string active = ActiveState(name);
        // Only active, activating and reloading count as running; any other state returns false
        // without running stop.
        if (active != "active" && active != "activating" && active != "reloading") return false;
        CommandResult r = RunCommand({"systemctl", "stop", "--", Unit(name)});
        if (r.exitCode != 0) ThrowCommandFailed("Stop", name, r);
        return true;
    }

    void StartService(const std::string& name, int wait) override {
        CheckWait(wait);
        CommandResult r = RunCommand(StartCommand(name));
        if (r.exitCode == 0) return;
        // A nonzero exit whose output says "not found" is taken as an unknown unit.
        if (Contains(r.output, "not found")) ThrowNotInstalled(name);
        ThrowCommandFailed("Start", name, r);
    }

    std::vector<std::string> StartCommand(const std::string& name) const override {
        return {FindProgram("systemctl"), "start", "--", Unit(name)};
    }

    ServiceState QueryService(const std::string& name) override {
        const std::string active = ActiveState(name);
        if (active == "active") return ServiceState::kRunning;
        if (active == "inactive") return ServiceState::kStopped;
        return ServiceState::kOther;
    }

    const char* Manager() const noexcept override { return "systemd"; }

private:
    // The unit's ActiveState; a unit systemd has no file for is not installed.
    static std::string ActiveState(const std::string& name) {
        CommandResult show = RunCommand({"systemctl", "show", "--property=LoadState,ActiveState", "--", Unit(name)});
        if (show.exitCode != 0) ThrowCommandFailed("Query", name, show);
        // A unit with no file loads as not-found, so QueryService and StopService also raise
        // not-installed for it.
        if (Contains(show.output, "LoadState=not-found")) ThrowNotInstalled(name);
        const std::string key = "ActiveState=";
        const auto at = show.output.find(key);
        if (at == std::string::npos) ThrowCommandFailed("Query", name, show);
        const auto from = at + key.size();
        // For the output lines "LoadState=loaded" and "ActiveState=active" this gives "active";
        // with no line end after the value, find gives npos and substr takes the rest.
        return show.output.substr(from, show.output.find('\n', from) - from);
    }

    static std::string Unit(const std::string& name) {
        CheckName(name, "service name");
        // The name is checked and gets the ".service" suffix, so "db" becomes "db.service".
        return name + ".service";
    }
};

// This directory exists while systemd is the running init system.
bool SystemdRuns() { return ::access("/run/systemd/system", F_OK) == 0; }

}  // namespace

std::string PrivateSupervisorConfig() { return ZRSTD::JoinPath(ZRSTD::GetRunDir(), "supervisord.conf"); }

ScmPtr ConnectScm(const std::string& machine, unsigned access) {
    // Only this machine is served; any machine name is refused.
    if (!machine.empty()) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg,
                          {fmt::format("service control manager of machine '{}': only this machine is supported", machine)});
    }
    if ((access & kAccessControl) == 0) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorAccessDenied, {"service control without control access"});
    }
    ScmPtr scm;
    std::string own = PrivateSupervisorConfig();
    // A readable private configuration takes precedence over systemd.
    if (::access(own.c_str(), R_OK) == 0) {
        scm = std::make_shared<SupervisorScm>(own);
    } else if (SystemdRuns()) {
        scm = std::make_shared<SystemdScm>();
    } else {
        scm = std::make_shared<SupervisorScm>(std::string());
    }
    ZRSTD::Trace(4, kTrace, "Service control manager: {}", scm->Manager());
    return scm;
}

}  // namespace ZRSTDSVC
