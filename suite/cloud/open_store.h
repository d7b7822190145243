// Opening a cloud storage: the driver for its type over the retrying
// transport, inside the logging wrapper. This is what the program calls.
#pragma once

#include <memory>
#include <string>

#include "cloud/cloud_settings.h"
#include "cloud/object_store.h"
#include "cloud/protected_secret.h"

namespace ZRCLOUD {

enum CloudType : int { kCloudS3 = 1, kCloudAzureBlob = 2 };

struct CloudTarget {
    CloudType type = kCloudS3;
    std::string container;   // S3 bucket or Azure container
    std::string account;     // Azure storage account (S3: unused)
    std::string login;       // S3 access key id (Azure: unused)
    ProtectedSecret secret;  // S3 secret key, or Azure account key
    ProtectedSecret sas;     // Azure SAS token, used when there is no account key
};

std::unique_ptr<ObjectStore> OpenObjectStore(const CloudTarget& target, const CloudSettings& settings);

}  // namespace ZRCLOUD
