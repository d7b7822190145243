// SIGINT and SIGTERM during a run: the run stops at its next safe point
// (the next file operation or wait for a tool, where any failure may stop
// it), and fails as any run does: the services come back, the folder it
// made is removed, a restore is rolled back, the result file and the
// failure event are written. A second signal is not needed and changes
// nothing.
#pragma once

#include <signal.h>

#include <string>

#include "std/error.h"

namespace ZRBK {

class StopOnSignals {
public:
    StopOnSignals();   // forgets any earlier stop and takes the two signals
    ~StopOnSignals();  // gives them back as they were
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    struct sigaction m_previousInt {}, m_previousTerm {};
};

// When a stop was asked for: the run's result code becomes 16 and the
// error says the run was interrupted and by which signal.
void LabelIfInterrupted(ZRSTD::Error& err);

}  // namespace ZRBK
