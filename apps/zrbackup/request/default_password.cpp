#include "request/default_password.h"

#include <openssl/crypto.h>

#include "pwd/secret_store.h"
#include "std/error.h"

namespace ZRBK {
namespace {
// Every installation shares this value unless its administrators set the
// private string: backups made without a password move between machines.
constexpr const char* kBuiltInDefaultPassword = "5D1E44B0-93A2-4c7f-B1D6-2E8A0C9F7A31";
}  // namespace

ZRSTD::SecureString DefaultPassword() {
    std::string stored;
    try {
        stored = ZRCMPWD::RetrievePrivateString(kDefaultPasswordSetting);
    } catch (const ZRSTD::Error& err) {
        if (err.Module() != "ZRSTD" || err.Code() != ZRSTD::kErrorNotFound) throw;
    }
    ZRSTD::SecureString password(stored.empty() ? kBuiltInDefaultPassword : stored.c_str());
    if (!stored.empty()) OPENSSL_cleanse(stored.data(), stored.size());
    return password;
}

ZRSTD::SecureString SettlePassword(ZRSTD::SecureString given) { return given.empty() ? DefaultPassword() : given; }

}  // namespace ZRBK
