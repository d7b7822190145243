// The events that publish a run's start, success and failure in the
// suite's event log, worded for a folder, an Azure or an Amazon S3 run.
#pragma once

#include <string>

#include "request/run_request.h"
#include "std/error.h"

namespace ZRBK {

class RunEvents {
public:
    explicit RunEvents(const RunInput& input) : m_input(input) {}

    // Each names the run's cloud storage, or `folder`: the folder the run
    // works in at that moment (a backup's success names its time-stamped
    // folder).
    void Started(const std::string& folder) const;
    void Succeeded(const std::string& folder) const;
    void Failed(const ZRSTD::Error& err) const;

private:
    void Publish(const char* const (&texts)[2][3], int type, const std::string& folder) const;
    const RunInput& m_input;
};

}  // namespace ZRBK
