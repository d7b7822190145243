// The suite's event log: one JSON object a line in <root>/log/events.jsonl
// (text, module, type, time, pid), and the same event in the system log.
#pragma once

#include <string>
#include <string_view>

namespace ZRSTD {

// Event types the suite's programs publish.
enum EventType : int {
    kEventBackupStarted = 1,
    kEventSucceeded = 1,  // any success shares the type of a backup's start
    kEventRestoreStarted = 2,
    kEventBackupFailed = 3,
    kEventRestoreFailed = 4,
    kEventComponent = 5,  // a component's own event, such as a changed host id
};

// Publishes an event. Never throws: an event that cannot be written is
// traced, and the work that reported it goes on.
void Report(std::string_view text, std::string_view module, int type) noexcept;

std::string GetEventLogPath();

}  // namespace ZRSTD
