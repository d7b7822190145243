#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "console/log_file.h"
#include "console/pty_run.h"
#include "driver/suite_root.h"

namespace {

using LogFileTest = zrtest::SuiteRootTest;

// Points standard output at another descriptor for the object's lifetime.
class StdoutTo {
public:
    explicit StdoutTo(int fd) : m_saved(::dup(1)) {
        std::fflush(stdout);
        ::dup2(fd, 1);
    }
    ~StdoutTo() {
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
    }

private:
    int m_saved;
};

TEST_F(LogFileTest, AppendsToAnExistingLogAndNeverWritesAPercentage) {
    const std::string path = root / "zrbackup.log";
    std::ofstream(path) << "an earlier run\n";
    {
        ZRBK::ZrUtLogFile sink(path);
        sink.OnMessage("Checking arguments...", false);
        sink.OnProgress(50);
        sink.OnMessage("OK\n", false);
        sink.OnMessage("FAILED - x\n", true);
        sink.Close();
        sink.OnMessage("after close\n", false);
    }
    EXPECT_EQ(ReadText(path), "an earlier run\nChecking arguments...OK\nFAILED - x\n");
}

TEST_F(LogFileTest, ALogThatCannotBeOpenedFallsBackToStandardOutput) {
    const std::string captured = root / "stdout.txt";
    int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        StdoutTo redirect(fd);
        ZRBK::ZrUtLogFile sink(root / "no-such-folder/zrbackup.log");
        sink.OnMessage("line on standard output\n", false);
    }
    ::close(fd);
    EXPECT_EQ(ReadText(captured), "line on standard output\n");
}

// Under systemd standard output may be the journal (JOURNAL_STREAM names
// it): each line of an error message then starts a line of its own with
// the journal's prefix for priority err. Any other output is unchanged. A
// line end inside a message (a path may hold one) is written out.
TEST_F(LogFileTest, ErrorLinesCarryTheJournalsPriorityWhenStandardOutputIsTheJournal) {
    const std::string captured = root / "stdout.txt";
    struct stat other {};
    ASSERT_EQ(::stat(root.Path().c_str(), &other), 0);
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal);
        int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        const struct stat& named = journal ? st : other;
        const std::string stream = std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino);
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        {
            StdoutTo redirect(fd);
            ZRBK::ZrUtLogFile sink;
            sink.OnMessage("Checking arguments...", false);
            sink.OnMessage("FAILED - a\nsecond\n\n", true);
            sink.OnMessage("next\n", false);
        }
        ::unsetenv("JOURNAL_STREAM");
        ::close(fd);
        EXPECT_EQ(ReadText(captured), journal ? "Checking arguments...\n<3>FAILED - a\\nsecond\n\nnext\n"
                                              : "Checking arguments...FAILED - a\\nsecond\n\nnext\n");
    }
}

// A reader of the output that went away (a closed pipe) must not end the
// program in the middle of a run.
TEST_F(LogFileTest, AReaderThatWentAwayDoesNotEndTheProgram) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    {
        StdoutTo redirect(p[1]);
        ZRBK::ZrUtLogFile sink;
        sink.OnMessage("nobody reads this\n", false);
        sink.OnMessage("nor this\n", true);
    }
    ::close(p[1]);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Close waits for a write in progress: the reader of a FIFO holds a large
// write up until the closer has started.
TEST_F(LogFileTest, CloseWaitsForAWriteInProgress) {
    const std::string fifo = root / "log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text(1 << 20, 'x');
    std::promise<void> writing, closing;
    auto received = std::async(std::launch::async, [&] {
        int fd = ::open(fifo.c_str(), O_RDONLY);
        char buf[65536];
        size_t total = 0;
        ssize_t n = ::read(fd, buf, 1);
        total += n > 0 ? static_cast<size_t>(n) : 0;
        writing.set_value();
        closing.get_future().wait();
        while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
        ::close(fd);
        return total;
    });
    ZRBK::ZrUtLogFile sink(fifo);
    std::thread writer([&] { sink.OnMessage(text, false); });
    writing.get_future().wait();
    // The write cannot end before the reader reads on, so a close that
    // returns before that did not wait for it.
    std::atomic<bool> readerGoesOn{false}, closedTooEarly{false};
    std::thread closer([&] {
        sink.Close();
        closedTooEarly = !readerGoesOn;
    });
    // Give the closer time to reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    readerGoesOn = true;
    closing.set_value();
    writer.join();
    closer.join();
    EXPECT_FALSE(closedTooEarly);
    EXPECT_EQ(received.get(), text.size());
}

// A database step, a data folder and an upload as the run reports them.
void ReportSteps(ZRBK::IZrUtLog& sink) {
    sink.OnMessage("12:00:00 \tBacking up database...", false);
    sink.OnTransfer("database", 1 << 20, 4 << 20);
    sink.OnTransfer("database", 2 << 20, 4 << 20);  // too soon after the last
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    sink.OnTransfer("database", 3 << 20, 4 << 20);
    sink.OnMessage("OK (1 sec 100 msec)\n", false);
    sink.OnMessage("Copy 'dat'...", false);
    sink.OnTransfer("dat", 512 << 10, 1 << 20);
    sink.OnMessage(" 1.00 MB: OK (2 msec)\n", false);
    sink.OnMessage("12:00:02 \tUploading files to cloud.", false);
    sink.OnTransfer("a\nb.zip", 0, 10 << 20);
    sink.OnMessage("OK (3 msec)\n", false);
}

const std::string kStepLines =
    "12:00:00 \tBacking up database...OK (1 sec 100 msec)\nCopy 'dat'... 1.00 MB: OK (2 msec)\n"
    "12:00:02 \tUploading files to cloud.OK (3 msec)\n";

// On a terminal the open line of a step shows how far its work has come:
// bytes, percentage, then rate and time left, rewritten in place a few
// times a second, the work's name where the line does not name it; the
// step's end replaces it, so the screen then reads as a log file does. A
// narrow terminal gets what fits its line, or nothing: a wrapped line could
// not be rewritten.
TEST_F(LogFileTest, OnATerminalAStepShowsItsProgressInPlaceAndEndsAsInALog) {
    struct Case {
        unsigned short columns;
        std::vector<std::string> shown, hidden;
    } cases[] = {
        {120,
         {"\r12:00:00 \tBacking up database... 1.0 MB of 4.0 MB (25 %)\x1b[K", "\rCopy 'dat'... 512 KB of 1.0 MB (50 %)\x1b[K",
          "\r12:00:02 \tUploading files to cloud. a\\nb.zip: 0 KB of 10.0 MB (0 %)\x1b[K"},
         {"2.0 MB of"}},
        {45, {"\r12:00:00 \tBacking up database... 25 %\x1b[K"}, {"MB of", "/s"}},
        {30, {"\rCopy 'dat'... 50 %\x1b[K"}, {"25 %", "75 %", "cloud. 0 %"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        int master = -1, slave = -1;
        struct winsize size {};
        size.ws_col = c.columns;
        size.ws_row = 24;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
        {
            StdoutTo redirect(slave);
            ZRBK::ZrUtLogFile sink;
            ReportSteps(sink);
            sink.Close();
            sink.OnTransfer("late", 1, 2);  // a ticker's last look after the end: nothing
        }
        ::close(slave);
        std::string shown;
        char buf[4096];
        for (struct pollfd p {master, POLLIN, 0}; ::poll(&p, 1, 200) > 0;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, static_cast<size_t>(n));
        }
        ::close(master);
        for (const auto& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << shown;
        for (const auto& text : c.hidden) EXPECT_EQ(shown.find(text), std::string::npos) << text << " in " << shown;
        if (c.columns == 120) {
            EXPECT_TRUE(std::regex_search(shown, std::regex("3\\.0 MB of 4\\.0 MB \\(75 %\\), [0-9.]+ (KB|MB)/s, 0:0[0-9] left")))
                << shown;
        }
        EXPECT_EQ(zrtest::ScreenText(shown), kStepLines);
    }
}

// A file, a pipe or the journal gets each step's line once, whole, and
// never a carriage return.
TEST_F(LogFileTest, ALogGetsOneLineForEachStepAndNoProgress) {
    const std::string path = root / "zrbackup.log";
    {
        ZRBK::ZrUtLogFile sink(path);
        ReportSteps(sink);
    }
    EXPECT_EQ(ReadText(path), kStepLines);
}

}  // namespace
