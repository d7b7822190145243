// Local protection: round trip, tamper detection, the machine key and the
// binding to the account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "pwd/local_protection.h"
#include "std/error.h"
#include "std/file.h"
#include "support/run.h"

namespace {

using ZRCMPWD::Bytes;

// Each test gets its own temporary ZRSUITE_ROOT, so it starts without a machine key, and the first
// sealing call creates the key at KeyPath.
class LocalProtection : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("ZRSUITE_ROOT", root.Path().c_str(), 1); }
    std::string KeyPath() const { return root / "etc/machine.key"; }
    zrtest::TempDir root;
};

// Copies the characters of `s` one by one into a byte vector.
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(LocalProtection, RoundTripsAnySizeAndCreatesAPrivateKeyFile) {
    // The sizes cover empty input and both sides of 16; sealing adds a fixed 33 bytes whatever the
    // size, so 4096 plain bytes seal to 4129.
    for (size_t size : {0, 1, 15, 16, 17, 4096}) {
        Bytes plain(size);
        // The pattern i * 7 + 3, cut to a byte, keeps neighbouring bytes different, so a shifted
        // or reordered result would not compare equal.
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
        Bytes sealed = ZRCMPWD::ProtectDataLocally(plain);
        EXPECT_EQ(sealed.size(), plain.size() + 33);
        EXPECT_EQ(ZRCMPWD::UnprotectData(sealed), plain) << size;
    }
    // The key file was made by the first ProtectDataLocally call above: it must hold 32 bytes and
    // be readable by its owner only.
    struct stat st {};
    ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
}

// Two seals of the same text differing shows each seal brings fresh random input, and the search
// shows the text does not appear as is.
TEST_F(LocalProtection, SealingTwiceGivesDifferentBytesAndNeverThePlainText) {
    std::string secret = "correct horse battery staple";
    Bytes a = ZRCMPWD::ProtectLocally(secret);
    Bytes b = ZRCMPWD::ProtectLocally(secret);
    EXPECT_NE(a, b);
    EXPECT_EQ(std::string(a.begin(), a.end()).find("horse"), std::string::npos);
    EXPECT_EQ(ZRCMPWD::UnprotectData(a), Of(secret));
}

TEST_F(LocalProtection, EveryDamagedByteIsDetected) {
    Bytes sealed = ZRCMPWD::ProtectLocally("secret value");
    // Flipping the lowest bit of each byte in turn, header bytes included, must make every open
    // fail; so must dropping the last byte or giving nothing at all.
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes damaged = sealed;
        damaged[i] ^= 0x01;
        EXPECT_THROW(ZRCMPWD::UnprotectData(damaged), ZRSTD::Error) << "byte " << i;
    }
    Bytes shortened(sealed.begin(), sealed.end() - 1);
    EXPECT_THROW(ZRCMPWD::UnprotectData(shortened), ZRSTD::Error);
    EXPECT_THROW(ZRCMPWD::UnprotectData(Bytes{}), ZRSTD::Error);
}

TEST_F(LocalProtection, AnotherMachineKeyOrNoKeyCannotOpen) {
    Bytes sealed = ZRCMPWD::ProtectLocally("secret value");
    // A key of the right length but other bytes, then one byte too short, then no key file: each
    // must refuse the data sealed under the first key.
    Bytes other(32, 0x5A);
    ZRSTD::WriteFileAtomically(KeyPath(), other, 0600);
    EXPECT_THROW(ZRCMPWD::UnprotectData(sealed), ZRSTD::Error);

    ZRSTD::WriteFileAtomically(KeyPath(), Bytes(31, 0x5A), 0600);
    EXPECT_THROW(ZRCMPWD::UnprotectData(sealed), ZRSTD::Error);

    ASSERT_EQ(::unlink(KeyPath().c_str()), 0);
    EXPECT_THROW(ZRCMPWD::UnprotectData(sealed), ZRSTD::Error);
    EXPECT_FALSE(ZRSTD::IfExists(KeyPath())) << "opening must not create a key";
}

TEST_F(LocalProtection, AnotherAccountCannotOpenEvenWithTheKey) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
    Bytes sealed = ZRCMPWD::ProtectLocally("secret value");
    // With the key readable by all, a failure in the child comes from the account binding and not
    // from a refused read of the key file.
    ASSERT_EQ(::chmod(KeyPath().c_str(), 0644), 0);  // let the other account read the key itself
    // The child exits 3 if it cannot switch to uid 65534, 0 if the data opened and 1 on the
    // expected error; anything else it throws ends it abnormally and fails WIFEXITED.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setuid(65534) != 0) ::_exit(3);
        try {
            ZRCMPWD::UnprotectData(sealed);
            ::_exit(0);
        } catch (const ZRSTD::Error&) {
            ::_exit(1);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(LocalProtection, UnprotectPasswordForms) {
    std::u16string wide;
    std::string narrow = "stale";
    // Empty input must clear both outputs (the narrow one held "stale") without touching or
    // creating the machine key.
    ZRCMPWD::UnprotectPassword({}, wide);
    ZRCMPWD::UnprotectPassword({}, narrow);
    EXPECT_TRUE(wide.empty());
    EXPECT_TRUE(narrow.empty());
    EXPECT_FALSE(ZRSTD::IfExists(KeyPath())) << "no data must not reach the key";

    // The four UTF-16LE code units include a surrogate pair; the 3-byte "odd" is not a whole
    // number of UTF-16 units, so the wide form must throw.
    Bytes utf16le = {'p', 0, 0xE4, 0, 0x3C, 0xD8, 0x00, 0xDF};  // "p", U+00E4, U+1F300
    ZRCMPWD::UnprotectPassword(ZRCMPWD::ProtectDataLocally(utf16le), wide);
    EXPECT_EQ(wide, std::u16string(u"p\u00E4\U0001F300"));
    ZRCMPWD::UnprotectPassword(ZRCMPWD::ProtectLocally("pa55"), narrow);
    EXPECT_EQ(narrow, "pa55");
    EXPECT_THROW(ZRCMPWD::UnprotectPassword(ZRCMPWD::ProtectLocally("odd"), wide), ZRSTD::Error);
}

TEST(Hex, RoundTripAndRejects) {
    Bytes bytes = {0x00, 0x9F, 0xA0, 0xFF};
    // Hex writes upper case, and Unhex also accepts lower case; the rejected inputs are empty, of
    // odd length, or hold a non-hex character, a blank or a sign.
    EXPECT_EQ(ZRCMPWD::Hex(bytes), "009FA0FF");
    Bytes out;
    ASSERT_TRUE(ZRCMPWD::Unhex("009FA0FF", out));
    EXPECT_EQ(out, bytes);
    ASSERT_TRUE(ZRCMPWD::Unhex("009fa0ff", out));
    EXPECT_EQ(out, bytes);
    for (const char* bad : {"", "0", "0G", "0 12", "-1"}) EXPECT_FALSE(ZRCMPWD::Unhex(bad, out)) << bad;
}

}  // namespace
