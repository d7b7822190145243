// The manual pages are made from the programs' own tables. Rendered by man,
// they must say what the usage says, option by option and command by
// command, and render without a warning.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "command.h"
#include "console/command_line.h"
#include "console/man_page.h"
#include "console/usage.h"
#include "man_page.h"
#include "support/run.h"

namespace {

// Blanks and line breaks collapsed to one blank: the page is filled to
// the terminal's width, the usage to 78 columns.
std::string Flat(const std::string& text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

struct Rendered {
    std::string text;
    std::string warnings;
};

Rendered Render(const std::string& roff) {
    zrtest::TempDir dir;
    const std::string page = dir / "page.1";
    std::ofstream(page) << roff;
    // What man says about the page goes to standard error: a failed run or
    // a line naming the page's input is a warning.
    auto r = zrtest::Run("/usr/bin/man", {"--warnings", "-E", "UTF-8", "-l", page},
                         {.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MAN_KEEP_FORMATTING", ""}}});
    Rendered out{r.output, {}};
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("<standard input>") != std::string::npos || line.rfind("man:", 0) == 0 ||
            line.find("troff:") != std::string::npos)
            out.warnings += line + "\n";
    if (r.exitCode != 0) out.warnings += "man exited with " + std::to_string(r.exitCode) + "\n";
    return out;
}

TEST(ManPage, ZrbackupSaysForEveryOptionWhatTheUsageSays) {
    const Rendered page = Render(ZRBK::ManPage("9.8.7"));
    EXPECT_EQ(page.warnings, "");
    const std::string flat = Flat(page.text), usage = Flat(ZRBK::UsageText());
    for (const auto& o : ZRBK::OptionTable()) {
        const std::string entry = Flat(ZRBK::OptionSyntax(o) + " " + o.help);
        EXPECT_NE(flat.find(entry), std::string::npos) << "the page lacks: " << entry;
        if (o.inUsage) {
            EXPECT_NE(usage.find(entry), std::string::npos) << "the usage lacks: " << entry;
        }
    }
    const ZRBK::UsageParts& parts = ZRBK::Usage();
    EXPECT_NE(flat.find(Flat(parts.title)), std::string::npos);
    EXPECT_NE(flat.find(Flat(parts.summary)), std::string::npos);
    EXPECT_NE(flat.find(Flat(parts.exitStatus)), std::string::npos);
    // Synopsis and examples keep their lines, blanks included.
    for (const auto& lines : {parts.synopsis, parts.examples})
        for (const auto& line : lines)
            EXPECT_NE(page.text.find(line.substr(line.find_first_not_of(' '))), std::string::npos) << line;
    EXPECT_NE(page.text.find("zrbackup 9.8.7"), std::string::npos);
    // Copied from the page into a shell, the commands must work as shown.
    EXPECT_NE(page.text.find("printf '%s\\n' \"$pw\" > /etc/zrbackup/password"), std::string::npos) << page.text;
}

TEST(ManPage, ZrsuiteSaysForEveryCommandWhatItsUsageSays) {
    const Rendered page = Render(zrsuite::ManPage("9.8.7"));
    EXPECT_EQ(page.warnings, "");
    auto printed = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"), {});
    EXPECT_EQ(printed.exitCode, 2);
    const std::string flat = Flat(page.text), usage = Flat(printed.output);
    ASSERT_FALSE(zrsuite::Commands().empty());
    for (const auto& command : zrsuite::Commands()) {
        const std::string entry = Flat("zrsuite " + command.name + " " + command.arguments + " " + command.summary);
        EXPECT_NE(flat.find(entry), std::string::npos) << "the page lacks: " << entry;
        EXPECT_NE(usage.find(entry), std::string::npos) << "the usage lacks: " << entry;
    }
    EXPECT_NE(page.text.find("printf '%s\\n' \"$PASSWORD\" | zrsuite protect"), std::string::npos) << page.text;
}

}  // namespace
