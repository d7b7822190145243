/*
 * Keeps a cloud secret sealed by the local protection calls: hex text or plain text becomes sealed
 * bytes, and plain bytes exist only inside Use, which hands them to ZRCMPWD::Free whether the
 * callback returns or throws.
 */
#include "cloud/protected_secret.h"

#include "cloud/cloud_error.h"

namespace ZRCLOUD {

ProtectedSecret ProtectedSecret::FromHex(const std::string& hex) {
    ZRCMPWD::Bytes sealed;
    if (!ZRCMPWD::Unhex(hex, sealed)) ThrowCloudError(kErrorSettings, {"the protected secret is not hexadecimal text"});
    return ProtectedSecret(std::move(sealed));
}

ProtectedSecret ProtectedSecret::Seal(std::string_view plain) {
    ZRCMPWD::Bytes bytes(plain.begin(), plain.end());
    ProtectedSecret secret(ZRCMPWD::ProtectDataLocally(bytes));
    ZRCMPWD::Free(bytes);
    return secret;
}

void ProtectedSecret::Use(const std::function<void(std::string_view)>& use) const {
    ZRCMPWD::Bytes plain = ZRCMPWD::UnprotectData(m_sealed);
    try {
        use(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    } catch (...) {
        // Freed here as well before rethrowing, so a failing callback still leaves no plain copy
        // behind.
        ZRCMPWD::Free(plain);
        throw;
    }
    ZRCMPWD::Free(plain);
}

}  // namespace ZRCLOUD
