// RC4 and MD5 are what the file format fixes. RC4 comes from libcrypto's
// low-level interface: OpenSSL 3 keeps it there, while through EVP it needs
// the legacy provider, which a system may not ship or may not load.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "secrets/password_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>

#include <memory>

#include "pwd/local_protection.h"
#include "pwd/utf16.h"
#include "std/error.h"

namespace ZRBK {
namespace {

// The key state, wiped when it goes.
struct Rc4State {
    RC4_KEY key{};
    ~Rc4State() { OPENSSL_cleanse(&key, sizeof key); }
};

void SetPasswordKey(std::string_view password, Rc4State& state) {
    std::u16string units = ZRCMPWD::Utf8ToUtf16(password);
    ZRCMPWD::Bytes bytes = ZRCMPWD::ToUtf16LeBytes(units);
    OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t));
    // The terminator is part of the key, even for an empty password; it is
    // hashed on its own, so no buffer of the password grows (and leaves a
    // copy behind) to hold it.
    static constexpr unsigned char kTerminator[2] = {0, 0};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestSize = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), kTerminator, sizeof kTerminator) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), digest, &digestSize) == 1;
    ZRCMPWD::Free(bytes);
    if (!ok) ZRSTD::ThrowGeneral("MD5 is not available.");
    RC4_set_key(&state.key, static_cast<int>(digestSize), digest);
    OPENSSL_cleanse(digest, sizeof digest);
}

}  // namespace

std::vector<ZRPAR::Binary> ProtectWithPassword(std::string_view password, std::span<const ConstBytes> chunks) {
    Rc4State state;
    SetPasswordKey(password, state);
    std::vector<ZRPAR::Binary> out;
    out.reserve(chunks.size());
    for (ConstBytes chunk : chunks) {
        ZRPAR::Binary& result = out.emplace_back(chunk.size(), 0);
        if (!chunk.empty()) RC4(&state.key, chunk.size(), chunk.data(), result.data());
    }
    return out;
}

ZRPAR::Binary ProtectBlock(ConstBytes chunk, std::string_view password) {
    return std::move(ProtectWithPassword(password, std::span(&chunk, 1)).front());
}

std::optional<ZRPAR::Binary> UnprotectBlock(const ZRPAR::Value* value, std::string_view password) {
    if (!value) return std::nullopt;
    return ProtectBlock(value->AsBinary(), password);
}

std::string GetSrvPassword(const ZRPAR::Params& settings, std::string_view name) {
    if (name.empty()) ZRSTD::ThrowGeneral("GetSrvPassword: no value name.");
    const ZRPAR::Value* value = settings.Find(name);
    if (!value) return {};
    std::string result;
    if (value->GetKind() == ZRPAR::Kind::String) {
        result = value->AsString();
    } else if (value->GetKind() == ZRPAR::Kind::Binary) {
        result = ZRCMPWD::UnprotectPasswordUtf8(value->AsBinary());
    } else {
        ZRSTD::ThrowGeneral("The setting '" + std::string(name) + "' holds a " +
                            ZRPAR::KindName(value->GetKind()) + ", not a password.");
    }
    if (result.empty()) ZRSTD::ThrowGeneral("The setting '" + std::string(name) + "' holds an empty password.");
    return result;
}

}  // namespace ZRBK
