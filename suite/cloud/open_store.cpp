/*
 * Builds the store the program uses for a target. A curl transport is wrapped in the retrying
 * transport with the configured policy and handed to the S3 or Azure driver. That driver is then
 * wrapped in the logging store, named after the container, plus the account for Azure.
 */
#include "cloud/open_store.h"

#include "cloud/azure/azure_store.h"
#include "cloud/cloud_error.h"
#include "cloud/logging_store.h"
#include "cloud/s3/s3_store.h"

namespace ZRCLOUD {

std::unique_ptr<ObjectStore> OpenObjectStore(const CloudTarget& target, const CloudSettings& settings) {
    auto transport = CreateRetryingTransport(CreateCurlTransport(), settings.retry);
    switch (target.type) {
    case kCloudS3:
        return CreateLoggingStore(
            std::make_unique<S3Store>(S3Access{target.container, target.login, target.secret}, settings.s3,
                                      std::move(transport)),
            "S3 " + target.container);
    case kCloudAzureBlob:
        return CreateLoggingStore(
            std::make_unique<AzureStore>(AzureAccess{target.account, target.container, target.secret, target.sas},
                                         settings.azure, std::move(transport)),
            "Azure " + target.account + "/" + target.container);
    }
    // Reached only for a type outside both cases; raises kErrorSettings naming its number.
    ThrowCloudError(kErrorSettings, {"unknown cloud type " + std::to_string(static_cast<int>(target.type))});
}

}  // namespace ZRCLOUD
