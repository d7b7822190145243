// The events that publish a run's start, success and failure in the
// suite's event log, worded for a folder, an Azure or an Amazon S3 run.
#pragma once

#include <string>

#include "request/run_request.h"
#include "std/error.h"

namespace ZRBK {

class RunEvents {
public:
    // Each event names the request's folder or cloud storage as it is at
    // that moment (a backup's success names its time-stamped folder).
    explicit RunEvents(const RunRequest& request) : m_request(request) {}

    void Started() const;
    void Succeeded() const;
    void Failed(const ZRSTD::Error& err) const;

private:
    void Publish(const char* const (&texts)[2][3], int type) const;
    const RunRequest& m_request;
};

}  // namespace ZRBK
