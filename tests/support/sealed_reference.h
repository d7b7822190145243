// The sealed form of "certinfo.dat" built and opened from its description
// alone (Argon2id from libargon2, HKDF through OpenSSL's KDF interface,
// AES-256-GCM through EVP), with no code of the program: the reference the
// program's bytes are held against.
#pragma once

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zrtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hkdf(const Bytes& master, const std::string& label, size_t size) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master.data()), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(size);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

inline Bytes Argon2id(const std::string& password, std::uint32_t passes, std::uint32_t memoryKib,
                      std::uint32_t lanes, const std::uint8_t* salt) {
    Bytes master(32);
    EXPECT_EQ(argon2id_hash_raw(passes, memoryKib, lanes, password.data(), password.size(), salt, 16, master.data(),
                                master.size()),
              ARGON2_OK);
    return master;
}

inline void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint32_t GetU32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Magic, version 1, Argon2id, AES-256-GCM, no flags, the cost, salt,
// nonce, password check, then the encrypted body and the tag.
inline Bytes ReferenceSeal(const std::string& password, std::uint32_t passes, std::uint32_t memoryKib,
                           std::uint32_t lanes, const std::array<std::uint8_t, 16>& salt,
                           const std::array<std::uint8_t, 12>& nonce, const Bytes& plain) {
    const Bytes master = Argon2id(password, passes, memoryKib, lanes, salt.data());
    Bytes out = {'Z', 'R', 'C', 'I', 1, 1, 1, 0};
    PutU32(out, passes);
    PutU32(out, memoryKib);
    PutU32(out, lanes);
    out.insert(out.end(), salt.begin(), salt.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    const Bytes check = Hkdf(master, "zrbackup certinfo check v1", 16);
    out.insert(out.end(), check.begin(), check.end());

    const Bytes key = Hkdf(master, "zrbackup certinfo v1", 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes body(plain.size()), tag(16);
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), static_cast<int>(out.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, body.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, body.data() + len, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

// The body of a sealed file, or nothing when the check or the tag fails.
inline std::optional<Bytes> ReferenceOpen(const std::string& password, const Bytes& file) {
    if (file.size() < 80) return std::nullopt;
    const Bytes master = Argon2id(password, GetU32(file, 8), GetU32(file, 12), GetU32(file, 16), file.data() + 20);
    if (Hkdf(master, "zrbackup certinfo check v1", 16) != Bytes(file.begin() + 48, file.begin() + 64))
        return std::nullopt;
    const Bytes key = Hkdf(master, "zrbackup certinfo v1", 32);
    const size_t size = file.size() - 80;
    Bytes plain(size), tag(file.end() - 16, file.end());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok = EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), file.data() + 36, nullptr) == 1 &&
                    EVP_DecryptUpdate(ctx, nullptr, &len, file.data(), 64) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &len, file.data() + 64, static_cast<int>(size)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
}

}  // namespace zrtest
