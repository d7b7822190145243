// The password protection of a backup's secrets is a file format: these
// tests pin its bytes against OpenSSL's own RC4 and MD5 run on the
// concatenated input, and against fixed vectors made with the openssl tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>

#include "par/params.h"
#include "pwd/local_protection.h"
#include "pwd/utf16.h"
#include "secrets/password_protection.h"
#include "std/error.h"
#include "support/run.h"

namespace {

using ZRPAR::Binary;

// A string that is not hex fails the test through EXPECT_TRUE, and the function then returns
// whatever Unhex left in `out`.
Binary FromHex(const std::string& hex) {
    Binary out;
    EXPECT_TRUE(ZRCMPWD::Unhex(hex, out));
    return out;
}

// Copies the string's bytes, embedded NULs included when the string was built with an explicit
// length.
Binary Bytes(const std::string& s) { return Binary(s.begin(), s.end()); }

// The reference: key = MD5 of the given UTF-16LE bytes (terminator included
// by the caller), one RC4 pass through EVP over all the input at once.
Binary ReferenceProtect(const Binary& passwordUtf16z, const Binary& data) {
    // RC4 is only in OpenSSL 3's legacy provider, and once one provider is loaded explicitly the
    // default one is no longer loaded implicitly, so both are loaded here; the statics load them
    // once per process.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    EXPECT_NE(legacy, nullptr);
    EXPECT_NE(standard, nullptr);
    // MD5 gives 16 bytes, which matches RC4's default key length in EVP, so keyLen is not passed
    // on.
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned keyLen = 0;
    EXPECT_EQ(EVP_Digest(passwordUtf16z.data(), passwordUtf16z.size(), key, &keyLen, EVP_md5(), nullptr), 1);
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EXPECT_NE(rc4, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 16 spare bytes are only headroom: RC4 is a stream cipher, so Final adds nothing and the
    // resize leaves exactly data.size() bytes.
    Binary out(data.size() + 16);
    int len = 0, tail = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, rc4, key, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &tail), 1);
    out.resize(static_cast<size_t>(len + tail));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(rc4);
    return out;
}

// One known answer: the password both as text for the program and as the exact bytes the reference
// hashes.
struct Vector {
    const char* password;      // UTF-8
    const char* passwordHex;   // its UTF-16LE code units and terminator
    std::string plain;
    const char* expectedHex;   // from the openssl command line tool
};

TEST(PasswordProtection, KnownAnswers) {
    const Vector vectors[] = {
        {"Pa55w0rd", "500061003500350077003000720064000000", std::string("Z\0R\0B\0A\0C\0K\0U\0P\0\0\0", 18),
         "F0EE554BE83759B733230F88D262AEC9B071"},
        {"", "0000", "abc", "ADC5AB"},
        {"p\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "70F9C2B6551F211860517375", "secret-bytes", "47BEF9A776ADB51E7CAEB0E1"},
    };
    for (const auto& v : vectors) {
        Binary plain = Bytes(v.plain);
        Binary expected = FromHex(v.expectedHex);
        EXPECT_EQ(ZRBK::ProtectBlock(plain, v.password), expected) << v.password;
        EXPECT_EQ(ReferenceProtect(FromHex(v.passwordHex), plain), expected) << v.password;
        // RC4 XORs the same keystream over the data, so protecting the protected bytes with the
        // same password gives the plain text back.
        EXPECT_EQ(ZRBK::ProtectBlock(expected, v.password), plain) << "the same call unprotects";
    }
}

TEST(PasswordProtection, ChunkListIsOneContinuousStream) {
    Binary a = Bytes("first chunk of the secrets, ");
    Binary b = Bytes("then the second one");
    Binary whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    // The reference key comes from "abc" as UTF-16LE with its terminator, and one pass over both
    // chunks joined.
    Binary expected = ReferenceProtect(FromHex("6100620063000000"), whole);

    // The empty middle chunk checks that a chunk of zero bytes neither breaks nor advances the
    // stream.
    std::array<ZRBK::ConstBytes, 3> chunks = {a, ZRBK::ConstBytes(), b};
    auto out = ZRBK::ProtectWithPassword("abc", chunks);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].size(), a.size());
    EXPECT_TRUE(out[1].empty()) << "an empty chunk stays empty";
    Binary joined = out[0];
    joined.insert(joined.end(), out[2].begin(), out[2].end());
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(ZRBK::ProtectBlock(whole, "abc"), expected);
    // The second chunk alone is not the second part of the stream.
    EXPECT_NE(ZRBK::ProtectBlock(b, "abc"), out[2]);
}

// A wrong password is not detected here: it just yields other bytes of the same length, and the
// password is compared with its case.
TEST(PasswordProtection, WrongPasswordGivesOtherBytesOfTheSameLength) {
    Binary plain = Bytes("private key material");
    Binary sealed = ZRBK::ProtectBlock(plain, "right");
    Binary opened = ZRBK::ProtectBlock(sealed, "wrong");
    EXPECT_EQ(opened.size(), plain.size());
    EXPECT_NE(opened, plain);
    EXPECT_NE(ZRBK::ProtectBlock(plain, "right"), ZRBK::ProtectBlock(plain, "Right"));
}

TEST(PasswordProtection, UnprotectBlockOfAbsentOrOtherValues) {
    // A missing value gives no result; a value that is not a byte block is an error rather than an
    // empty result.
    EXPECT_FALSE(ZRBK::UnprotectBlock(nullptr, "pw").has_value());
    ZRPAR::Value block(ZRBK::ProtectBlock(Bytes("xyz"), "pw"));
    EXPECT_EQ(ZRBK::UnprotectBlock(&block, "pw"), Bytes("xyz"));
    ZRPAR::Value text(std::string("not bytes"));
    EXPECT_THROW(ZRBK::UnprotectBlock(&text, "pw"), ZRSTD::Error);
}

TEST(PasswordProtection, MalformedUtf8PasswordIsAnErrorWithoutTheText) {
    try {
        // The password holds a byte that is never valid UTF-8; the error text must not quote any
        // part of it.
        ZRBK::ProtectBlock(Bytes("x"), "bad\xFFpass");
        FAIL() << "no error";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(std::string(e.what()).find("pass"), std::string::npos);
    }
}

class SrvPassword : public ::testing::Test {
protected:
    // The sealed setting is opened with the machine key under this temporary root, created by the
    // first ProtectDataLocally call.
    void SetUp() override { ::setenv("ZRSUITE_ROOT", root.Path().c_str(), 1); }
    zrtest::TempDir root;
};

TEST_F(SrvPassword, PlainProtectedAbsentAndWrongKinds) {
    ZRPAR::Params settings;
    settings.Replace("plain", std::string("Server=db;Pwd=x"));
    // "ä€" as UTF-16LE, sealed locally.
    settings.Replace("sealed", ZRCMPWD::ProtectDataLocally(Binary{0xE4, 0x00, 0xAC, 0x20}));
    settings.Replace("empty", std::string());
    settings.Replace("number", std::int32_t{5});
    settings.Replace("odd", ZRCMPWD::ProtectDataLocally(Binary{0x41}));

    EXPECT_EQ(ZRBK::GetSrvPassword(settings, "plain"), "Server=db;Pwd=x");
    EXPECT_EQ(ZRBK::GetSrvPassword(settings, "sealed"), "\xC3\xA4\xE2\x82\xAC");
    // A missing name gives an empty string, while an empty string value, a number, an odd-length
    // binary and an empty name are errors.
    EXPECT_EQ(ZRBK::GetSrvPassword(settings, "missing"), "");
    for (const char* bad : {"empty", "number", "odd", ""})
        EXPECT_THROW(ZRBK::GetSrvPassword(settings, bad), ZRSTD::Error) << bad;
}

}  // namespace

namespace {

TEST(Utf16, ConvertsAllPlanesAndRejectsMalformedText) {
    const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, U+00E4, U+20AC, U+1F600
    std::u16string units = ZRCMPWD::Utf8ToUtf16(text);
    EXPECT_EQ(units, std::u16string(u"a\u00E4\u20AC\U0001F600"));
    EXPECT_EQ(ZRCMPWD::Utf16ToUtf8(units), text);
    EXPECT_EQ(ZRCMPWD::FromUtf16LeBytes(ZRCMPWD::ToUtf16LeBytes(units)), units);
    // The bad UTF-8 inputs are a byte that never starts a sequence, cut sequences, an overlong
    // encoding, an encoded surrogate and a code point past U+10FFFF.
    for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
        EXPECT_THROW(ZRCMPWD::Utf8ToUtf16(bad), ZRSTD::Error) << bad;
    // A lone high surrogate, a lone low surrogate and a high surrogate followed by a normal
    // character must all be refused; three bytes cannot be read as UTF-16LE units.
    for (std::u16string bad : {std::u16string(1, u'\xD800'), std::u16string(1, u'\xDC00'), std::u16string(u"\xD83Dx")})
        EXPECT_THROW(ZRCMPWD::Utf16ToUtf8(bad), ZRSTD::Error);
    EXPECT_THROW(ZRCMPWD::FromUtf16LeBytes(Binary{1, 2, 3}), ZRSTD::Error);
}

}  // namespace
