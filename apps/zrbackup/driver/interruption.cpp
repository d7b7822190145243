#include "driver/interruption.h"

#include <string.h>

#include "common/messages.h"
#include "common/result_code.h"
#include "std/io_seam.h"

namespace ZRBK {
namespace {

void OnStopSignal(int signo) { ZRSTD::RequestStop(signo); }

}  // namespace

StopOnSignals::StopOnSignals() {
    ZRSTD::ClearStop();
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &m_previousInt);
    ::sigaction(SIGTERM, &action, &m_previousTerm);
}

StopOnSignals::~StopOnSignals() {
    ::sigaction(SIGINT, &m_previousInt, nullptr);
    ::sigaction(SIGTERM, &m_previousTerm, nullptr);
}

void LabelIfInterrupted(ZRSTD::Error& err) {
    const int signo = ZRSTD::StopSignal();
    if (signo == 0) return;
    err.WithResultCode(kResultInterrupted);
    const char* name = ::sigabbrev_np(signo);
    err.WithLoc(ZRSTD::LocRecord{ZRBK::messages::kModule, ZRBK::kTextInterrupted, {std::string("SIG") + (name ? name : "?")}});
}

}  // namespace ZRBK
