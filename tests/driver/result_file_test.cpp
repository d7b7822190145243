/*
 * Checks that WriteResultFile reports each step through a Reporter, whose sink records every
 * message with its error flag. A successful run replaces an existing result file with the OK text.
 * A write into a missing folder is reported as an error line instead of being thrown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/progress.h"
#include "driver/result_file.h"
#include "driver/suite_root.h"

namespace {

class CapturingSink : public ZRBK::IZrUtLog {
public:
    void OnMessage(const std::string& text, bool isError) override { lines.push_back({text, isError}); }
    void OnProgress(int) override {}
    std::vector<std::pair<std::string, bool>> lines;
};

class ResultFileTest : public zrtest::SuiteRootTest {
protected:
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
    ZRBK::Reporter reporter{sink};
};

TEST_F(ResultFileTest, ReplacesAnOlderFileAndReportsTheStep) {
    const std::string path = root / "result.ini";
    // The older content is longer than the new text, so the exact match below shows that the file
    // is replaced whole and no tail is left over.
    std::ofstream(path) << "[result]\r\ncode=7\r\ndesc=an older run, with a longer text than the new one\n";
    // A null error stands for success, which is written as code 0 named OK.
    ZRBK::WriteResultFile(reporter, path, nullptr);
    EXPECT_EQ(ReadText(path), "[result]\r\ncode=0\r\nname=OK\r\n");
    // Exactly two messages: the step announcement, then the outcome line beginning "OK (".
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_NE(sink->lines[0].first.find("Saving result..."), std::string::npos);
    EXPECT_EQ(sink->lines[1].first.rfind("OK (", 0), 0u);
}

TEST_F(ResultFileTest, AFileThatCannotBeWrittenIsReportedAndNotPassedOn) {
    // The parent folder does not exist, so opening the file fails.
    const std::string path = root / "missing-folder/result.ini";
    ZRSTD::Error err("ZRSTD", ZRSTD::kErrorGeneral, {"x"});
    EXPECT_NO_THROW(ZRBK::WriteResultFile(reporter, path, &err));
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_FALSE(sink->lines.empty());
    // The final message carries the error flag and begins "FAILED - ".
    EXPECT_TRUE(sink->lines.back().second);
    EXPECT_EQ(sink->lines.back().first.rfind("FAILED - ", 0), 0u) << sink->lines.back().first;
}

}  // namespace
