#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/options.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "std/error.h"

namespace {

TEST(ElapsedText, PatternsByDuration) {
    struct Case {
        unsigned long ms;
        const char* text;
    } cases[] = {
        {0, "(0 msec)"},
        {999, "(999 msec)"},
        {1000, "(1 sec 0 msec)"},
        {59999, "(59 sec 999 msec)"},
        {61000, "(1 min 1 sec 0 msec)"},
        {3599999, "(59 min 59 sec 999 msec)"},
        {3600000, "(1 hours 0 min 0 sec 0 msec)"},
        {90061001, "(25 hours 1 min 1 sec 1 msec)"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.ms), c.text) << c.ms;
}

TEST(ElapsedText, ResetReturnsEmptyAndMarks) {
    ZRBK::Reporter reporter;
    EXPECT_EQ(reporter.ElapsedText(true), "");
    std::string text = reporter.ElapsedText();
    EXPECT_EQ(text.front(), '(');
    EXPECT_NE(text.find("msec)"), std::string::npos);
}

TEST(TimeStampPrefix, EndsWithBlankAndTab) {
    std::string prefix = TimeStampPrefix();
    ASSERT_GE(prefix.size(), 3u);
    EXPECT_EQ(prefix.substr(prefix.size() - 2), " \t");
}

TEST(Options, OnlyDashStartsASwitch) {
    char* argv[] = {const_cast<char*>("zrbackup"), const_cast<char*>("/path"), const_cast<char*>("-PATH"),
                    const_cast<char*>("/srv/backups"), const_cast<char*>("-online"), nullptr};
    const ZRBK::Options options(5, argv);
    EXPECT_TRUE(options.Has("path"));
    EXPECT_EQ(options.Value("path"), "/srv/backups");
    EXPECT_TRUE(options.Has("online"));
    EXPECT_FALSE(options.Has("srv/backups"));
    EXPECT_FALSE(options.Has("restore"));
    char* empty[] = {nullptr};
    EXPECT_FALSE(ZRBK::Options(0, empty).Has("path"));
}

// What a failure passing phases carries: the innermost phase's code, a code
// it was raised with, and the phase's code for what is not the suite's error.
TEST(ResultCode, AFailureCarriesItsPhasesCode) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        int code;
        int errorCode;
    } cases[] = {
        {"one phase", [] { ZRSTD::ThrowGeneral("boom"); }, ZRBK::kResultDatabase, ZRSTD::kErrorGeneral},
        {"the innermost phase",
         [] { ZRBK::InPhase(ZRBK::kResultCorrupt, [] { ZRSTD::ThrowGeneral("boom"); }); }, ZRBK::kResultCorrupt,
         ZRSTD::kErrorGeneral},
        {"raised with a code",
         [] { throw ZRSTD::Error("ZRSTD", ZRSTD::kErrorGeneral).WithResultCode(ZRBK::kResultFolderNotEmpty); },
         ZRBK::kResultFolderNotEmpty, ZRSTD::kErrorGeneral},
        {"a standard exception", [] { throw std::runtime_error("boom"); }, ZRBK::kResultDatabase,
         ZRSTD::kErrorGeneral},
        {"out of memory", [] { throw std::bad_alloc(); }, ZRBK::kResultDatabase, ZRSTD::kErrorSystem},
    };
    for (const auto& c : cases) {
        try {
            ZRBK::InPhase(ZRBK::kResultPaths, [&] { ZRBK::InPhase(ZRBK::kResultDatabase, c.fail); });
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ZRSTD::Error& e) {
            EXPECT_EQ(e.ResultCode(), c.code) << c.what;
            EXPECT_EQ(e.Code(), c.errorCode) << c.what;
        } catch (...) {
            ADD_FAILURE() << c.what << ": not the suite's error";
        }
    }
    // A phase that completes gives back what its body made, and no code
    // stays behind for a later failure outside any phase.
    EXPECT_EQ(ZRBK::InPhase(ZRBK::kResultPaths, [] { return 6; }), 6);
    try {
        ZRSTD::ThrowGeneral("outside");
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.ResultCode(), 0);
    }
}

class CountingSink : public ZRBK::IZrUtLog {
public:
    void OnMessage(const std::string& text, bool isError) override { lines.emplace_back(text, isError); }
    void OnProgress(int percent) override { percents.push_back(percent); }
    std::vector<std::pair<std::string, bool>> lines;
    std::vector<int> percents;
};

TEST(ProgressSink, ReceivesMessagesAndPercentagesOfItsReporter) {
    auto sink = std::make_shared<CountingSink>();
    ZRBK::Reporter reporter(sink);
    ZRBK::Reporter silent;
    reporter.ReportMessage("line\n");
    reporter.ReportMessage("bad\n", true);
    reporter.SetProgress(40);
    silent.ReportMessage("lost\n");
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[1], std::make_pair(std::string("bad\n"), true));
    EXPECT_EQ(sink->percents, std::vector<int>{40});
}

// Two runs in one process (the window's, one after the other) never see
// each other's lines, percentages or open line: a share of the bar counts
// from its own run's percentage, and ends only its own run's open line.
TEST(ProgressSink, TwoReportersKeepTheirRunsApart) {
    auto firstSink = std::make_shared<CountingSink>();
    auto secondSink = std::make_shared<CountingSink>();
    ZRBK::Reporter first(firstSink);
    ZRBK::Reporter second(secondSink);
    first.SetProgress(40);
    second.ReportMessage("Checking paths...");
    second.SetProgress(90);
    first.EndOpenLine();
    const ZRBK::ProgressShare share(first, 60);
    share.Set(50, 100);
    second.EndOpenLine();
    EXPECT_TRUE(firstSink->lines.empty());
    EXPECT_EQ(firstSink->percents, (std::vector<int>{40, 50}));
    EXPECT_EQ(secondSink->lines.back().first, "\n");
    EXPECT_EQ(secondSink->percents, std::vector<int>{90});
}

// A long step moves the run's percentage within its share by the fraction
// done: forward only, never past the share's end, and not at all when the
// run already stands at or past it.
TEST(ProgressSink, AStepsShareMovesThePercentageForwardWithinIt) {
    auto sink = std::make_shared<CountingSink>();
    ZRBK::Reporter reporter(sink);
    reporter.SetProgress(20);
    const ZRBK::ProgressShare share(reporter, 40);
    for (auto [done, total] : {std::pair<std::uint64_t, std::uint64_t>{0, 100}, {50, 100}, {25, 100}, {0, 0}, {75, 100}, {900, 100}})
        share.Set(done, total);
    const ZRBK::ProgressShare none(reporter, 10);
    none.Set(100, 100);
    reporter.SetProgress(40);
    EXPECT_EQ(sink->percents, (std::vector<int>{20, 30, 35, 40, 40}));
}

// A ticker looks at once and then a few times a second until it goes; a
// look that fails does not end it.
TEST(ProgressSink, ATickerLooksUntilItGoesAndOutlivesAFailingLook) {
    std::atomic<int> looks{0};
    {
        const ZRBK::ProgressTicker ticker([&] {
            if (++looks == 1) throw std::runtime_error("nothing to read yet");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    const int seen = looks;
    EXPECT_GE(seen, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(looks, seen);
}

}  // namespace
