/*
 * Checks the zrbackup message texts and how they reach users: the table of codes, the wording of
 * chosen texts, how localized errors drop empty arguments and become "FAILED" lines, and how a
 * JSON catalog overrides the default texts until it is unloaded. The fixture installs the built-in
 * texts for the module before each test and removes them after, so a catalog loaded by one test
 * cannot leak into the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/messages.h"
#include "loc/localization.h"
#include "std/error.h"

namespace {

class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override { ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts()); }
    void TearDown() override { ZRSTD::DeinitModuleLocalizationDefaults(ZRBK::messages::kModule); }
};

TEST_F(MessagesTest, TableHasEveryCodeOnceInOrder) {
    auto table = ZRBK::MessageTable();
    // Exactly 58 entries, numbered 1 to 58 with no gap or duplicate.
    ASSERT_EQ(table.size(), 58u);
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].code, static_cast<int>(i + 1));
}

TEST_F(MessagesTest, TextsStandAsUsersKnowThem) {
    struct Case {
        int code;
        std::vector<std::string> params;
        const char* text;
    } cases[] = {
        {1, {}, "Invalid password"},
        {10, {}, "Backup process is already running."},
        {15, {"a", "b"}, "Backup and restore database name must be the same ! ('a' and 'b')"},
        {16, {}, "Operation completed successfully !"},
        {17, {}, "Enter password: "},
        {18, {}, "Reenter password: "},
        {41, {}, "This path content places on defferent volumes"},
        {58, {"7"}, "Unknown error (code = 7) occurred while creating shadow copy"},
        {999, {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ZRBK::Text(c.code, c.params), c.text) << "code " << c.code;
    // These prompts end in exactly one space: the last character is a space and the one before it
    // is not.
    for (int code : {6, 7, 8, 9}) {
        std::string text = ZRBK::Text(code, {"x", "y", "z"});
        EXPECT_EQ(text.back(), ' ') << code;
        EXPECT_NE(text[text.size() - 2], ' ') << code;
    }
}

TEST_F(MessagesTest, LocalizedErrorSkipsEmptyArguments) {
    try {
        // The empty first argument is dropped, so "second" fills the first slot and the second
        // slot stays empty, as the formatted text shows.
        ThrowLocalizedError(15, "", "second");
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.Module(), "ZRSTD");
        EXPECT_EQ(e.Code(), 1199);
        ASSERT_TRUE(e.Loc());
        EXPECT_EQ(e.Loc()->params, std::vector<std::string>{"second"});
        EXPECT_EQ(ZRSTD::LocFormatErrorString(e), "Backup and restore database name must be the same ! ('second' and '')");
        EXPECT_EQ(ZRBK::FailedLine(e), "FAILED - Backup and restore database name must be the same ! ('second' and '')\n");
        return;
    }
    FAIL() << "no error raised";
}

TEST_F(MessagesTest, FailedLineOfAnErrorWithoutText) {
    ZRSTD::Error err("NOSUCHMODULE", 77);
    err.WithMessage("something broke");
    EXPECT_EQ(ZRBK::FailedLine(err), "FAILED - 77 ('something broke')\n");
}

TEST_F(MessagesTest, CatalogOverridesDefaultsUntilUnloaded) {
    auto path = std::filesystem::temp_directory_path() / "zr_loc_catalog_test.json";
    // As the checks below show, key 51016 replaces zrbackup text 16 and key 50010 replaces the
    // suite's text 10; the non-string "junk" entry must not stop the rest from loading.
    std::ofstream(path) << R"({"51016": "Fertig !", "50010": "Es fehlt '%1'.", "junk": 5})";
    ZRSTD::LoadModuleLocalizations(path.string(), ZRSTD::SuiteModuleTable());
    EXPECT_EQ(ZRBK::Text(16), "Fertig !");
    EXPECT_EQ(ZRSTD::LocFormatModuleString("ZRSTD", 10, {"-path"}), "Es fehlt '-path'.");
    // Codes absent from the catalog keep their defaults.
    EXPECT_EQ(ZRBK::Text(1), "Invalid password");
    ZRSTD::UnloadModuleLocalizations(ZRSTD::SuiteModuleTable());
    EXPECT_EQ(ZRBK::Text(16), "Operation completed successfully !");
    std::filesystem::remove(path);
}

TEST_F(MessagesTest, BrokenCatalogLeavesDefaults) {
    auto path = std::filesystem::temp_directory_path() / "zr_loc_broken_test.json";
    std::ofstream(path) << "{ not json";
    // A file that is not valid JSON is ignored, leaving every default in force; unloading still
    // runs so no partial state remains.
    ZRSTD::LoadModuleLocalizations(path.string(), ZRSTD::SuiteModuleTable());
    EXPECT_EQ(ZRBK::Text(16), "Operation completed successfully !");
    ZRSTD::UnloadModuleLocalizations(ZRSTD::SuiteModuleTable());
    std::filesystem::remove(path);
}

}  // namespace
