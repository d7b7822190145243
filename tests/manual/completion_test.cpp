// The bash completion made from the option table, run by bash itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "console/command_line.h"
#include "console/man_page.h"
#include "support/run.h"

namespace {

// Each test gets a fresh temporary folder holding the completion script from
// ZRBK::BashCompletion(), two folders and two files, so the offers for an option show whether it
// completes folders, files or nothing.
class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Offers sources the script from this path, so it must be written before any test runs.
        std::ofstream(dir / "zrbackup.bash") << ZRBK::BashCompletion();
        // One folder name has a blank; the cases expect it back as one offer, not two words.
        for (const char* folder : {"backups", "backup two"}) std::filesystem::create_directory(dir / folder);
        // The files share the prefix "back" with the folders, so the prefix `dir / "back"` tells
        // folder completion apart from file completion.
        for (const char* file : {"backup.txt", "pw.txt"}) std::ofstream(dir / file) << "x\n";
    }

    // What bash offers for the last of `words`, sorted.
    std::set<std::string> Offers(const std::vector<std::string>& words) {
        // Inside the script, $0 is "bash" and $1 is the script path; after `shift` the words start
        // at "zrbackup". For {"-"}, $# is 2, so COMP_CWORD is 1 and points at the last word. The
        // script's _zrbackup fills COMPREPLY, and printf prints one reply per line.
        std::vector<std::string> args{"--norc", "--noprofile", "-c",
                                      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _zrbackup; "
                                      "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                      "bash", dir / "zrbackup.bash", "zrbackup"};
        args.insert(args.end(), words.begin(), words.end());
        // EXPECT rather than ASSERT: on a failed run the output is still parsed, and the exit
        // code's message carries bash's output.
        auto r = zrtest::Run("/bin/bash", args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::set<std::string> offers;
        std::istringstream lines(r.output);
        // With an empty COMPREPLY, printf still prints the format once, which is an empty line;
        // skipping empty lines makes "no offer" an empty set.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) offers.insert(line);
        return offers;
    }

    zrtest::TempDir dir;
};

TEST_F(CompletionTest, OffersTheTablesOptions) {
    std::set<std::string> options;
    for (const auto& o : ZRBK::OptionTable()) options.insert(std::string("-") + o.name);
    EXPECT_EQ(Offers({"-"}), options);
    EXPECT_EQ(Offers({"-res"}), (std::set<std::string>{"-restore"}));
    // The value after -path must not upset completion of the next option.
    EXPECT_EQ(Offers({"-path", dir.Path(), "-u"}), (std::set<std::string>{"-use_ts"}));
    // The completion offers the option with its trailing "=".
    EXPECT_EQ(Offers({"-linux"}), (std::set<std::string>{"-linux_path="}));
}

// b is only a prefix. After -path it matches both folders, after -password_file "p" matches
// pw.txt, and after -rsltfile or -logfile it matches folders and files alike. The value options
// for passwords, -tl and -linux_path (after its "=") must offer nothing.
TEST_F(CompletionTest, OffersFoldersAfterPathFilesAfterAFileOptionAndNothingForOtherValues) {
    const std::string b = dir / "back";
    struct Case {
        std::vector<std::string> words;
        std::set<std::string> offers;
    } cases[] = {
        {{"-path", b}, {dir / "backup two", dir / "backups"}},
        {{"-restore", "-path", b}, {dir / "backup two", dir / "backups"}},
        {{"-password_file", dir / "p"}, {dir / "pw.txt"}},
        {{"-rsltfile", b}, {dir / "backup two", dir / "backup.txt", dir / "backups"}},
        {{"-logfile", b}, {dir / "backup two", dir / "backup.txt", dir / "backups"}},
        {{"-password", ""}, {}},
        {{"-pswdenc", ""}, {}},
        {{"-tl", ""}, {}},
        {{"-linux_path", "=", ""}, {}},
    };
    for (const auto& c : cases) {
        // The first word names the option under test in a failure message.
        SCOPED_TRACE(c.words.front());
        EXPECT_EQ(Offers(c.words), c.offers);
    }
}

}  // namespace
