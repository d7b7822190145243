#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/suite_root.h"
#include "std/error.h"
#include "std/named_lock.h"

namespace {

using std::chrono::milliseconds;
using NamedLockTest = zrtest::SuiteRootTest;

TEST_F(NamedLockTest, OneHolderAtATimeUntilItLetsGo) {
    auto first = ZRSTD::AcquireLock("zrbacklup-mutex");
    ASSERT_TRUE(first.Wait(milliseconds(0)));
    {
        auto second = ZRSTD::AcquireLock("zrbacklup-mutex");
        EXPECT_FALSE(second.Wait(milliseconds(100)));
        EXPECT_FALSE(second.IsHeld());
        auto other = ZRSTD::AcquireLock("another-lock");
        EXPECT_TRUE(other.Wait(milliseconds(0))) << "locks of other names are independent";
    }
    first = ZRSTD::AcquireLock("unrelated");  // the old lock goes with its object
    auto third = ZRSTD::AcquireLock("zrbacklup-mutex");
    EXPECT_TRUE(third.Wait(milliseconds(0)));
}

TEST_F(NamedLockTest, AWaiterGetsTheLockWhenAnotherProcessEnds) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto lock = ZRSTD::AcquireLock("zrbacklup-mutex");
        if (!lock.Wait(milliseconds(0))) ::_exit(1);
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto lock = ZRSTD::AcquireLock("zrbacklup-mutex");
    EXPECT_FALSE(lock.Wait(milliseconds(50)));
    // A holder killed outright leaves no lock behind.
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(lock.Wait(milliseconds(5000)));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(NamedLockTest, ANameIsOneFileName) {
    for (const char* name : {"", ".", "..", "../escape", "a/b"})
        EXPECT_THROW(ZRSTD::AcquireLock(name), ZRSTD::Error) << name;
}

}  // namespace
