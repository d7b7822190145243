/*
 * Checks the cloud type, then wraps the login, the sealed secret and the application id in a
 * shared CloudConnection.
 */
#include "cloud/cloud_connection.h"

#include "cloud/cloud_error.h"
#include "cloud/open_store.h"

namespace ZRBK {

CloudConnectionPtr CreateCloudConnection(std::int32_t cloudType, const std::string& login,
                                         ZRCMPWD::Bytes protectedSecret, const std::string& appId) {
    // Any other type raises a settings error naming the number, such as "unknown cloud type 3".
    if (cloudType != ZRCLOUD::kCloudS3 && cloudType != ZRCLOUD::kCloudAzureBlob)
        ZRCLOUD::ThrowCloudError(ZRCLOUD::kErrorSettings, {"unknown cloud type " + std::to_string(cloudType)});
    return std::make_shared<CloudConnection>(cloudType, login, ZRCLOUD::ProtectedSecret(std::move(protectedSecret)),
                                             appId);
}

}  // namespace ZRBK
