/*
 * Reads a server's connection settings from a parameter tree, and makes a copy of such a tree
 * whose plain-text password is locally protected; the destructor wipes the password a
 * MySqlSettings holds.
 */
#include "db/mysql_settings.h"

#include <openssl/crypto.h>

#include "db/setting_values.h"
#include "pwd/local_protection.h"
#include "pwd/utf16.h"

namespace ZRDB {

constexpr const char* kPassword = "ZRDBCON_PASSWORD";

MySqlSettings::~MySqlSettings() {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler does not remove.
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

void ReadMySqlSettings(const ZRPAR::Params& params, MySqlSettings& out) {
    out.host = ReadTextSetting(params, "ZRDBCON_HOST");
    out.socket = ReadTextSetting(params, "ZRDBCON_SOCKET");
    out.login = ReadTextSetting(params, "ZRDBCON_LOGIN");
    out.database = ReadTextSetting(params, "ZRDBCON_DB");
    out.port = ReadPortSetting(params, "ZRDBCON_PORT");
    // Absent text values give "", an absent port gives 0, and the password may be plain text or
    // protected bytes.
    ReadPasswordSetting(params, kPassword, out.password);
}

ZRPAR::ParamsPtr WithProtectedPassword(const ZRPAR::Params& params) {
    ZRPAR::ParamsPtr copy = params.Clone();
    const ZRPAR::Value* value = copy->Find(kPassword);
    // Only a plain-text password is replaced; protected bytes or an absent value leave the copy as
    // it is.
    if (value && value->GetKind() == ZRPAR::Kind::String) {
        std::u16string units = ZRCMPWD::Utf8ToUtf16(value->AsString());
        // The password is sealed as UTF-16LE bytes, and both intermediate copies are wiped once
        // they are no longer needed.
        ZRCMPWD::Bytes plain = ZRCMPWD::ToUtf16LeBytes(units);
        OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t));
        ZRPAR::Binary sealed = ZRCMPWD::ProtectDataLocally(plain);
        ZRCMPWD::Free(plain);
        copy->Replace(kPassword, std::move(sealed));
    }
    return copy;
}

}  // namespace ZRDB
