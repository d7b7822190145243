// The service control manager: stops and starts the suite's services by
// name. Two managers stand behind it, chosen when connecting:
//   - supervisord (supervisorctl) when the installation runs its own
//     supervisord (<run>/supervisord.conf exists), or when systemd does not
//     run on this machine (containers, CI): then the system's supervisord;
//   - systemd (systemctl, unit "<name>.service") where systemd runs.
// A service the manager does not know is "not installed": ZRSTD 1205.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ZRSTDSVC {

// Wait value: return once the service has reached the asked state (stopped,
// or running as the manager counts it). The only one in use.
inline constexpr int kWaitUntilDone = -2;

// Access rights to the manager: query states, and stop or start services.
enum ScmAccess : unsigned { kAccessQuery = 1, kAccessControl = 4 };

// What the manager says of a service. kOther: on its way between the two
// (starting, stopping, retrying) or given up on after a failure.
enum class ServiceState { kStopped, kRunning, kOther };

class Scm {
public:
    virtual ~Scm() = default;
    // True when this call stopped the service, false when it was not running.
    virtual bool StopService(const std::string& name, int wait) = 0;
    // Starting a running service is fine.
    virtual void StartService(const std::string& name, int wait) = 0;
    // The service's state now; changes nothing.
    virtual ServiceState QueryService(const std::string& name) = 0;
    // The command that starts the service, for a process that has to start
    // it without this object (the guards' watchdog).
    virtual std::vector<std::string> StartCommand(const std::string& name) const = 0;
    // "systemd" or "supervisord", for traces.
    virtual const char* Manager() const noexcept = 0;
};
using ScmPtr = std::shared_ptr<Scm>;

// Connects to the manager of `machine` (empty: this machine; no other is
// supported) with `access` (ScmAccess bits). Stop and start need kAccessControl.
ScmPtr ConnectScm(const std::string& machine, unsigned access);

// The installation's own supervisord configuration: <run>/supervisord.conf.
std::string PrivateSupervisorConfig();

}  // namespace ZRSTDSVC
