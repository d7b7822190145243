// A cloud secret (S3 secret key, Azure account key or SAS token) as it
// travels through the program: sealed with the suite's local protection.
// It is opened only for the moment a request is signed and the plain bytes
// are wiped right after.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pwd/local_protection.h"

namespace ZRCLOUD {

class ProtectedSecret {
public:
    ProtectedSecret() = default;
    // Takes bytes sealed with ZRCMPWD::ProtectLocally (the UTF-8 secret).
    explicit ProtectedSecret(ZRCMPWD::Bytes sealed) : m_sealed(std::move(sealed)) {}
    // From the upper- or lower-case hexadecimal text of sealed bytes.
    static ProtectedSecret FromHex(const std::string& hex);
    // Seals a secret typed or read just now.
    static ProtectedSecret Seal(std::string_view plain);

    bool Empty() const noexcept { return m_sealed.empty(); }
    // Calls `use` with the plain secret; the plain bytes are wiped when it returns.
    void Use(const std::function<void(std::string_view)>& use) const;

private:
    ZRCMPWD::Bytes m_sealed;
};

}  // namespace ZRCLOUD
