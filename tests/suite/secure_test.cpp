// Buffers for secrets leave nothing of a secret behind: not in the source of
// a move, not in the unused end of a buffer after a shorter value.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "std/secure.h"

namespace {

// True when no byte of the object's whole buffer is left set.
bool Blank(const ZRSTD::SecureString& s) {
    const std::string buffer(s.data(), s.capacity());
    return buffer.find_first_not_of('\0') == std::string::npos;
}

TEST(SecureString, AMoveWipesItsSource) {
    // A short secret lives inside the object, a long one on the heap.
    for (const std::string& secret : {std::string("pw-short"), std::string(100, 's')}) {
        ZRSTD::SecureString source(secret.c_str());
        ZRSTD::SecureString moved(std::move(source));
        EXPECT_EQ(std::string(moved.c_str()), secret);
        EXPECT_TRUE(Blank(source)) << secret.size();

        ZRSTD::SecureString assigned("other");
        assigned = std::move(moved);
        EXPECT_EQ(std::string(assigned.c_str()), secret);
        EXPECT_TRUE(Blank(moved)) << secret.size();
    }
}

TEST(SecureString, AWipeClearsTheWholeBufferAfterAShorterValue) {
    ZRSTD::SecureString s("a-longer-secret");
    s.assign("x");
    s.Wipe();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(Blank(s));
}

}  // namespace
