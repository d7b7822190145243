// One request whose body is made while it is sent (a backup's archive packed
// straight into a single PUT), for bytes whose exact count is known before
// the first of them. Nothing goes to disk: between the producer and the
// request lies a bounded buffer, so memory stays the same whatever the size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cloud/digest.h"
#include "cloud/http_transport.h"

namespace ZRCLOUD {

struct ProducedAnswer {
    HttpResponse response;
    Bytes md5;  // of the bytes the request carried
};

// Sends `request` with a body of exactly `size` bytes that `produce` writes
// into the sink it is given. `call` sends the request (through the driver's
// retrying transport) on a thread of its own, while `produce` runs on the
// caller's thread (it reads files with the caller's rights). Every attempt
// of the request, the transport's retries and the transfer library's
// resends on a new connection alike, reads the body from its start, and
// `produce` is run again from the start for it: it must write the same
// bytes each time. The last byte goes out only once `produce` has returned
// having written exactly `size` bytes, so bytes of another count fail the
// request before it can complete (the service stores nothing), and the run
// gets a clear error. The producer's own failure is raised before the
// request's. Every 16 MB written pass the seam of file operations under
// `name`, so a stop asked for ends the upload there.
ProducedAnswer SendProduced(HttpRequest request, std::uint64_t size, const std::string& name,
                            const std::function<void(ByteSink&)>& produce,
                            const std::function<HttpResponse(HttpRequest)>& call);

}  // namespace ZRCLOUD
