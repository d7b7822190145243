// Times written for peers and names stay in the C locale's words and digits
// while the process runs in another language, as it does under the window's
// toolkit.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "std/time_text.h"
#include "support/run.h"

namespace {

// Switches the whole process to German (a locale built into a private
// folder, so the machine needs none installed) and back.
class GermanProcess {
public:
    GermanProcess() {
        auto r = zrtest::Run("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", m_dir / "de_DE.UTF-8"});
        if (r.exitCode > 1) {  // 1: warnings only
            m_error = r.output;
            return;
        }
        ::setenv("LOCPATH", m_dir.Path().c_str(), 1);
        m_active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        if (!m_active) m_error = "setlocale refused the built locale";
    }
    ~GermanProcess() {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    bool Active() const { return m_active; }
    const std::string& Error() const { return m_error; }

private:
    zrtest::TempDir m_dir;
    bool m_active = false;
    std::string m_error;
};

TEST(TimeText, PeersAndNamesGetTheCLocalesWordsInAnyLanguage) {
    GermanProcess german;
    ASSERT_TRUE(german.Active()) << german.Error();
    std::tm probe{};
    probe.tm_year = 126;
    probe.tm_mon = 11;
    probe.tm_mday = 13;
    probe.tm_wday = 0;
    char local[64];
    std::strftime(local, sizeof local, "%a, %d %b", &probe);
    ASSERT_STREQ(local, "So, 13 Dez") << "the process speaks German";

    const std::time_t noon = 1797163200;  // 2026-12-13 12:00:00 UTC, a Sunday
    EXPECT_EQ(ZRSTD::FormatTime(noon, "%a, %d %b %Y %H:%M:%S GMT", ZRSTD::TimeZone::kUtc),
              "Sun, 13 Dec 2026 12:00:00 GMT");
    EXPECT_EQ(ZRSTD::FormatTime(noon, "%Y%m%dT%H%M%SZ", ZRSTD::TimeZone::kUtc), "20261213T120000Z");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(ZRSTD::FormatTime(noon, "zrbackup%Y-%m-%d#%H-%M-%S", ZRSTD::TimeZone::kLocal),
              "zrbackup2026-12-13#12-00-00");
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
