// A TLS certificate for the test peers on loopback: self-signed for
// "localhost" and 127.0.0.1, made once per test program with its key, as
// PEM files in a private folder that goes when the program ends. The
// certificate is its own authority, so a client given it as its CA file
// checks the peer for real.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace zrtest {

struct TestCertificate {
    std::string folder, certificate, key;
    TestCertificate() = default;
    TestCertificate(TestCertificate&& other) noexcept
        : folder(std::exchange(other.folder, {})), certificate(std::move(other.certificate)), key(std::move(other.key)) {}
    ~TestCertificate() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

// A new one: certificate.pem and key.pem in a new private folder.
inline TestCertificate MakeLoopbackCertificate() {
        TestCertificate out;
        char pattern[] = "/tmp/zrtest-tls.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("no folder for the test certificate");
        out.folder = pattern;
        out.certificate = out.folder + "/certificate.pem";
        out.key = out.folder + "/key.pem";
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                                          {NID_basic_constraints, "critical,CA:TRUE"}};
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(x, key, EVP_sha256());
        FILE* c = std::fopen(out.certificate.c_str(), "w");
        FILE* k = std::fopen(out.key.c_str(), "w");
        const bool ok = c && k && PEM_write_X509(c, x) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
        if (c) std::fclose(c);
        if (k) std::fclose(k);
        X509_free(x);
        EVP_PKEY_free(key);
        if (!ok) throw std::runtime_error("the test certificate cannot be written");
        return out;
}

// The test program's own, made once.
inline const TestCertificate& LoopbackCertificate() {
    static const TestCertificate made = MakeLoopbackCertificate();
    return made;
}

}  // namespace zrtest
