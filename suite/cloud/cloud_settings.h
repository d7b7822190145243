// Where the drivers connect and how they split large objects. Defaults are
// the public services' endpoints; an installation overrides them in the
// registry stand-in, section "CloudStorage" of product "1093", version
// "1.0.0.0" (see docs/cloud.md for the values).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ZRCLOUD {

// Exponential back-off with jitter between attempts of one request.
struct RetryPolicy {
    int attempts = 5;                                   // tries in all, the first included
    std::chrono::milliseconds firstDelay{200};          // the wait before the second try
    std::chrono::milliseconds maxDelay{20000};          // no wait grows above this
};

struct S3Settings {
    std::string endpoint;       // empty: https://s3.<region>.amazonaws.com
    std::string region = "us-east-1";
    bool pathStyle = false;     // /<bucket>/<key> on the endpoint instead of <bucket>.<endpoint host>
    std::uint64_t partSize = 16ull << 20;  // objects above this go up in parts of this size
    std::uint64_t singlePutLimit = 5ull << 30;  // the most one PUT may carry (the service's limit)
    unsigned listPageSize = 1000;          // keys asked for per listing request (the service's most)
};

struct AzureSettings {
    std::string endpoint;       // empty: https://<account>.blob.core.windows.net
    std::uint64_t blockSize = 16ull << 20;  // blobs above this go up in blocks of this size
    std::uint64_t singlePutLimit = 5000ull << 20;  // the most one Put Blob may carry (the service's limit)
    unsigned listPageSize = 5000;           // blobs asked for per listing request (the service's most)
};

struct CloudSettings {
    S3Settings s3;
    AzureSettings azure;
    RetryPolicy retry;
};

// The settings of this installation: defaults with the overrides of the
// "CloudStorage" section applied. Unusable values raise kErrorSettings.
CloudSettings LoadCloudSettings();

}  // namespace ZRCLOUD
