#include "request/protected_password.h"

#include <openssl/crypto.h>

#include "common/messages.h"
#include "pwd/local_protection.h"
#include "pwd/utf16.h"
#include "std/error.h"

namespace ZRBK {
namespace {

// A buffer that held a secret, wiped when it goes.
template <typename Buffer>
struct Wiped {
    Buffer value;
    ~Wiped() { OPENSSL_cleanse(value.data(), value.size() * sizeof(value[0])); }
};

}  // namespace

ZRSTD::SecureString DecodeProtectedPassword(std::string_view hexText) {
    Wiped<ZRCMPWD::Bytes> sealed;
    if (!ZRCMPWD::Unhex(hexText, sealed.value)) ThrowLocalizedError(ZRBK::kTextInvalidPassword);
    try {
        Wiped<ZRCMPWD::Bytes> plain{ZRCMPWD::UnprotectData(sealed.value)};
        Wiped<std::u16string> units{ZRCMPWD::FromUtf16LeBytes(plain.value)};
        Wiped<std::string> text{ZRCMPWD::Utf16ToUtf8(units.value)};
        return ZRSTD::SecureString(text.value.data(), text.value.size());
    } catch (const ZRSTD::Error& err) {
        // Why it did not open goes to the trace; the user learns that the
        // password is not usable, as for any other bad protected password.
        ZRSTD::SayFailure2(1, err, "ZRBACKUP", "DecodeProtectedPassword");
        ThrowLocalizedError(ZRBK::kTextInvalidPassword);
    }
}

std::string EncodeProtectedPassword(const ZRSTD::SecureString& password) {
    Wiped<std::u16string> units{ZRCMPWD::Utf8ToUtf16(std::string_view(password.data(), password.size()))};
    Wiped<ZRCMPWD::Bytes> bytes{ZRCMPWD::ToUtf16LeBytes(units.value)};
    return ZRCMPWD::Hex(ZRCMPWD::ProtectDataLocally(bytes.value));
}

}  // namespace ZRBK
