#include "db/mysql_settings.h"

#include <openssl/crypto.h>

#include "db/db_error.h"
#include "pwd/local_protection.h"
#include "pwd/utf16.h"

namespace ZRDB {
namespace {

constexpr const char* kPassword = "ZRDBCON_PASSWORD";

std::string ReadString(const ZRPAR::Params& params, const char* name) {
    const ZRPAR::Value* value = params.Find(name);
    if (!value) return {};
    if (value->GetKind() != ZRPAR::Kind::String) ThrowLayerError(std::string("The connection setting ") + name + " is not a text.");
    return value->AsString();
}

// The password is sealed as UTF-16 code units, like every password the
// suite keeps in its settings.
void ReadPassword(const ZRPAR::Params& params, std::string& out) {
    const ZRPAR::Value* value = params.Find(kPassword);
    if (!value) return out.clear();
    if (value->GetKind() == ZRPAR::Kind::String) {
        out = value->AsString();
        return;
    }
    if (value->GetKind() != ZRPAR::Kind::Binary) ThrowLayerError("The connection setting ZRDBCON_PASSWORD is not a password.");
    out = ZRCMPWD::UnprotectPasswordUtf8(value->AsBinary());
}

}  // namespace

MySqlSettings::~MySqlSettings() {
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

void ReadMySqlSettings(const ZRPAR::Params& params, MySqlSettings& out) {
    out.host = ReadString(params, "ZRDBCON_HOST");
    out.socket = ReadString(params, "ZRDBCON_SOCKET");
    out.login = ReadString(params, "ZRDBCON_LOGIN");
    out.database = ReadString(params, "ZRDBCON_DB");
    out.port = 0;
    if (const ZRPAR::Value* port = params.Find("ZRDBCON_PORT")) {
        std::int64_t n = port->GetKind() == ZRPAR::Kind::Int    ? port->AsInt()
                         : port->GetKind() == ZRPAR::Kind::Long ? port->AsLong()
                                                                : -1;
        if (n < 0 || n > 65535) ThrowLayerError("The connection setting ZRDBCON_PORT is not a port number.");
        out.port = static_cast<unsigned>(n);
    }
    ReadPassword(params, out.password);
}

ZRPAR::ParamsPtr WithProtectedPassword(const ZRPAR::Params& params) {
    ZRPAR::ParamsPtr copy = params.Clone();
    const ZRPAR::Value* value = copy->Find(kPassword);
    if (value && value->GetKind() == ZRPAR::Kind::String) {
        std::u16string units = ZRCMPWD::Utf8ToUtf16(value->AsString());
        ZRCMPWD::Bytes plain = ZRCMPWD::ToUtf16LeBytes(units);
        OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t));
        ZRPAR::Binary sealed = ZRCMPWD::ProtectDataLocally(plain);
        ZRCMPWD::Free(plain);
        copy->Replace(kPassword, std::move(sealed));
    }
    return copy;
}

}  // namespace ZRDB
