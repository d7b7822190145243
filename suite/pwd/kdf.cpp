#include "pwd/kdf.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "std/error.h"

namespace ZRCMPWD {
namespace {

// 256 MiB and about 0.8 s a derivation on our servers: over a million
// times the cost of a guess at the secrets' RC4 form (bench/certinfo_bench).
constexpr std::uint32_t kTimeCost = 3;
constexpr std::uint32_t kMemoryKib = 256 * 1024;
constexpr std::uint32_t kLanes = 1;

// Bounds for parameters read from a file, which anyone may have written:
// at most twice our passes and never more memory than our own derivation
// takes, so that a crafted backup costs a check no more than about twice
// what a real one does (under 2 s and 256 MiB here). Backups of every
// earlier version (3 passes, 128 or 256 MiB, one lane) stay within them.
constexpr std::uint32_t kMaxTimeCost = 2 * kTimeCost;
constexpr std::uint32_t kMaxMemoryKib = kMemoryKib;
constexpr std::uint32_t kMaxLanes = 4;

constexpr size_t kKeySize = 32;

}  // namespace

KdfParams NewKdfParams() {
    KdfParams params{kTimeCost, kMemoryKib, kLanes, {}};
    if (RAND_bytes(params.salt.data(), static_cast<int>(params.salt.size())) != 1)
        ZRSTD::ThrowGeneral("No random bytes for a new salt.");
    return params;
}

void CheckKdfParams(const KdfParams& p, std::string_view where) {
    const bool sound = p.timeCost >= 1 && p.timeCost <= kMaxTimeCost && p.lanes >= 1 && p.lanes <= kMaxLanes &&
                       p.memoryKib >= 8 * p.lanes && p.memoryKib <= kMaxMemoryKib;
    if (!sound) ZRSTD::ThrowGeneral("The key-derivation parameters of " + std::string(where) + " are out of bounds.");
}

MasterKey::MasterKey(std::string_view password, const KdfParams& params) : m_key(kKeySize) {
    CheckKdfParams(params, "the key");
    const int rc = argon2id_hash_raw(params.timeCost, params.memoryKib, params.lanes, password.data(), password.size(),
                                     params.salt.data(), params.salt.size(), m_key.data(), m_key.size());
    if (rc != ARGON2_OK) ZRSTD::ThrowGeneral(std::string("Key derivation failed: ") + argon2_error_message(rc));
}

ZRSTD::SecureBytes Hkdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                        std::string_view label, std::size_t size) {
    ZRSTD::SecureBytes out(size);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) > 0 &&
                    (salt.empty() ||
                     EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) > 0) &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(label.data()),
                                                static_cast<int>(label.size())) > 0 &&
                    EVP_PKEY_derive(ctx, out.data(), &size) > 0 && size == out.size();
    EVP_PKEY_CTX_free(ctx);
    if (!ok) ZRSTD::ThrowGeneral("Key derivation failed (HKDF).");
    return out;
}

ZRSTD::SecureBytes MasterKey::Derive(std::string_view label) const { return Hkdf(m_key, {}, label, kKeySize); }

const KdfParams& RunKeys::NewParams() {
    if (!m_newParams) m_newParams = NewKdfParams();
    return *m_newParams;
}

const MasterKey& RunKeys::Get(std::string_view password, const KdfParams& params) {
    for (const auto& entry : m_entries) {
        if (entry->params == params && entry->password.size() == password.size() &&
            CRYPTO_memcmp(entry->password.data(), password.data(), password.size()) == 0)
            return entry->key;
    }
    auto entry = std::make_unique<Entry>(Entry{ZRSTD::SecureString(password), params, MasterKey(password, params)});
    return m_entries.emplace_back(std::move(entry))->key;
}

}  // namespace ZRCMPWD
