// What the wizard needs of the cloud component: a test of a storage's
// credentials before the sign-in dialog accepts them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "request/run_request.h"
#include "std/secure.h"

namespace ZRWIZ {

struct CloudCredentials {
    std::int32_t cloudType = ZRBK::kCloudAmazonS3;
    bool bRestore = false;
    std::string storageName;
    std::string login;
    std::string protectedHexSecret;  // hexadecimal text of the locally protected secret
    ZRSTD::SecureString storageKey;   // Azure only
    std::string resGroup;            // Azure only
    std::string resName;             // Azure only
    std::string appId;               // Azure only
};

// Returns when the credentials reach the storage; raises the suite's error
// (whose text the dialog shows) when they do not.
using CloudCredentialCheck = std::function<void(const CloudCredentials&)>;

// The check of this build: the storage exists and the credentials open it
// (one request to the service).
void CheckCloudCredentials(const CloudCredentials& credentials);

}  // namespace ZRWIZ
