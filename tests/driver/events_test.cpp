#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "driver/suite_root.h"
#include "std/events.h"

namespace {

using EventsTest = zrtest::SuiteRootTest;

TEST_F(EventsTest, EachEventIsOneJsonLineReadableByTheGroupOnly) {
    const mode_t previous = ::umask(077);
    ZRSTD::Report("Zrbackup: backing up to the 'x\"y' folder", "ZRBACKUP", ZRSTD::kEventBackupStarted);
    ::umask(previous);
    ZRSTD::Report("second\nline", "ZRBACKUP", ZRSTD::kEventBackupFailed);

    auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["text"], "Zrbackup: backing up to the 'x\"y' folder");
    EXPECT_EQ(events[0]["module"], "ZRBACKUP");
    EXPECT_EQ(events[0]["type"], 1);
    EXPECT_EQ(events[0]["pid"], ::getpid());
    EXPECT_TRUE(events[0]["time"].is_string());
    EXPECT_EQ(events[1]["text"], "second\\nline");  // one line in syslog too
    EXPECT_EQ(events[1]["type"], 3);

    struct stat st {};
    ASSERT_EQ(::stat(ZRSTD::GetEventLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(EventsTest, AnEventLogThatCannotBeWrittenDoesNotStopTheCaller) {
    std::filesystem::create_directories(ZRSTD::GetLogDir());
    std::filesystem::create_directory(ZRSTD::GetEventLogPath());  // a folder where the file should be
    EXPECT_NO_THROW(ZRSTD::Report("text", "ZRBACKUP", ZRSTD::kEventBackupStarted));
}

}  // namespace
