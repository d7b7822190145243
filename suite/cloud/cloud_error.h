// Errors of the cloud storage layer (module "ZRCLOUD"). What a caller needs
// to tell apart has its own code: refused credentials, a missing bucket or
// container, a missing object, an unreachable service, any other answer of
// the service, a failed content check, and an object replaced while it
// was read.
#pragma once

#include <source_location>
#include <string>

#include "std/error.h"

namespace ZRCLOUD {

inline constexpr const char* kModule = "ZRCLOUD";

enum CloudError : int {
    kErrorAuth = 2101,          // %1 HTTP status, %2 service's code, %3 service's text
    kErrorNoContainer = 2102,   // %1 bucket or container
    kErrorNoObject = 2103,      // %1 object key
    kErrorNetwork = 2104,       // %1 host, %2 what failed, %3 "transient" or "permanent"
    kErrorService = 2105,       // %1 HTTP status, %2 service's code, %3 service's text
    kErrorIntegrity = 2106,     // %1 object key, %2 what did not match
    kErrorSettings = 2107,      // %1 what is wrong
    kErrorChanged = 2108,       // %1 object key
    kErrorArchive = 2110,       // %1 archive, %2 what is wrong
    kErrorArchiveEntry = 2111,  // %1 entry name, %2 why it was refused
};

[[noreturn]] void ThrowCloudError(CloudError code, std::vector<std::string> params,
                                  std::source_location where = std::source_location::current());

// An answer of the service that is not a success, mapped to the codes above:
// 401/403 to kErrorAuth, a missing bucket or container to kErrorNoContainer,
// a missing object to kErrorNoObject, 412 (the version a download asked
// for with If-Match is gone) to kErrorChanged, everything else to
// kErrorService.
[[noreturn]] void ThrowServiceError(long status, const std::string& serviceCode, const std::string& text,
                                    const std::string& container, const std::string& key,
                                    std::source_location where = std::source_location::current());

// The HTTP status of a kErrorAuth or kErrorService error, else 0.
long StatusOf(const ZRSTD::Error& err);

// Worth another try: a network failure that may pass (time-out, reset,
// refused connection), a 5xx answer, throttling (429, "SlowDown",
// "ServerBusy") or a request time-out. Never a refused credential.
bool IsTransient(const ZRSTD::Error& err);

}  // namespace ZRCLOUD
