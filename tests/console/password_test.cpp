/*
 * Checks the protected hex password form: that encoding and decoding round-trip, that the form is
 * UTF-16LE sealed with ZRCMPWD::ProtectDataLocally, and that every malformed input raises
 * ZRSTD::Error("Invalid password"). It also checks that the default password is a stored suite
 * setting with a built-in fallback.
 */
#include <gtest/gtest.h>

#include "driver/suite_root.h"
#include "pwd/local_protection.h"
#include "pwd/secret_store.h"
#include "request/default_password.h"
#include "request/protected_password.h"
#include "std/error.h"

namespace {

using PasswordTest = zrtest::SuiteRootTest;

TEST_F(PasswordTest, ProtectedFormRoundTrips) {
    for (const char* password : {"p", "Pa$$w0rd with blanks", "Grüße, 密码", "emoji \xF0\x9F\x94\x91 key"}) {
        const std::string hex = ZRBK::EncodeProtectedPassword(password);
        // Only uppercase hex digits may appear in the form.
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(ZRBK::DecodeProtectedPassword(hex), password);
    }
}

TEST_F(PasswordTest, ProtectedFormIsUtf16LeUnderneath) {
    // "Aü" in UTF-16LE, sealed the way any other tool of the suite would.
    const ZRCMPWD::Bytes utf16 = {'A', 0, 0xFC, 0};
    EXPECT_EQ(ZRBK::DecodeProtectedPassword(ZRCMPWD::Hex(ZRCMPWD::ProtectDataLocally(utf16))), "Aü");
}

TEST_F(PasswordTest, AnyBadProtectedFormIsAnInvalidPassword) {
    const std::string good = ZRBK::EncodeProtectedPassword("secret");
    std::string tampered = good;
    // Flipping the last hex digit keeps the form well-formed hex, but the sealed data no longer
    // checks out.
    tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
    // Three bytes cannot make whole UTF-16 units.
    const ZRCMPWD::Bytes oddBytes = {'A', 0, 'B'};
    // Little-endian 0xD800 is a high surrogate with no pair after it.
    const ZRCMPWD::Bytes loneSurrogate = {0x00, 0xD8};
    struct Case {
        const char* name;
        std::string hex;
    } cases[] = {
        {"empty", ""},
        {"odd length", good.substr(1)},
        {"not hexadecimal", "ZZ" + good.substr(2)},
        {"tampered", tampered},
        {"not sealed", "0102030405060708"},
        {"odd number of UTF-16 bytes", ZRCMPWD::Hex(ZRCMPWD::ProtectDataLocally(oddBytes))},
        {"broken UTF-16", ZRCMPWD::Hex(ZRCMPWD::ProtectDataLocally(loneSurrogate))},
    };
    for (const auto& c : cases) {
        try {
            ZRBK::DecodeProtectedPassword(c.hex);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ZRSTD::Error& err) {
            EXPECT_STREQ(err.what(), "Invalid password") << c.name;
        }
    }
}

TEST_F(PasswordTest, DefaultPasswordIsASuiteSettingWithTheBuiltInValue) {
    // The built-in value applies while no setting is stored in the fresh root; once a value is
    // stored under kDefaultPasswordSetting, it takes over.
    EXPECT_EQ(ZRBK::DefaultPassword(), "5D1E44B0-93A2-4c7f-B1D6-2E8A0C9F7A31");
    ZRCMPWD::StorePrivateString(ZRBK::kDefaultPasswordSetting, "site default");
    EXPECT_EQ(ZRBK::DefaultPassword(), "site default");
}

}  // namespace
