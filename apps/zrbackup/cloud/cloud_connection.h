// The connection to a cloud storage account: which service, the login and
// the secret, still sealed by the local data protection. Nothing here opens
// the secret; a driver opens it only while it signs one request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/protected_secret.h"
#include "pwd/local_protection.h"

namespace ZRBK {

class CloudConnection {
public:
    CloudConnection(std::int32_t cloudType, std::string login, ZRCLOUD::ProtectedSecret secret, std::string appId)
        : m_type(cloudType), m_login(std::move(login)), m_secret(std::move(secret)), m_appId(std::move(appId)) {}

    std::int32_t Type() const noexcept { return m_type; }
    const std::string& Login() const noexcept { return m_login; }
    const ZRCLOUD::ProtectedSecret& Secret() const noexcept { return m_secret; }
    const std::string& AppId() const noexcept { return m_appId; }

private:
    std::int32_t m_type;
    std::string m_login;
    ZRCLOUD::ProtectedSecret m_secret;
    std::string m_appId;
};
using CloudConnectionPtr = std::shared_ptr<CloudConnection>;

// `cloudType` 1 Amazon S3, 2 Azure Blob Storage (anything else: ZRCLOUD
// 2107); `protectedSecret` the sealed bytes of the secret (the run request's
// hexadecimal text, decoded). What a service needs of them is checked when
// a storage is opened.
CloudConnectionPtr CreateCloudConnection(std::int32_t cloudType, const std::string& login,
                                         ZRCMPWD::Bytes protectedSecret, const std::string& appId);

}  // namespace ZRBK
