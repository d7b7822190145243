// RunGui as the entry calls it: exit codes, the layout direction of the
// user's language, and what happens without a display.
#include <QSettings>

#include "std/error.h"
#include "std/file.h"
#include "wizard/run_gui.h"
#include "wizard_fixture.h"

namespace {

const std::string kProgram = zrtest::BinaryPath("apps/zrbackup/zrbackup");

class RunGuiTest : public zrtest::WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        // The user's settings go to this test's folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(m_root.Path()));
    }
};

TEST_F(RunGuiTest, ClosingWithoutFinishExitsWith16) {
    EXPECT_EQ(RunWizard({}, [](ZRWIZ::CMainWindow& wizard) { wizard.reject(); }), 16);
    EXPECT_EQ(RunWizard({"-nofirstpage"}, [](ZRWIZ::CMainWindow& wizard) {
                  EXPECT_EQ(wizard.currentId(), ZRWIZ::kPageAction);
                  wizard.close();
              }),
              16);
}

// A failed run's error is shown when the run ends and not again as the
// window closes; the exit code carries it.
TEST_F(RunGuiTest, AFailedRunsErrorIsShownOnceAndIsTheExitCode) {
    const std::string gone = m_root / "zrbackup2026-01-02#03-04-05";
    MakeListedBackup(gone, "2026-01-02T03:04:05Z");
    int errorCode = 0;
    int exitCode = 0;
    const auto boxes = zrtest::AnswerBoxes(
        [&] {
            exitCode = RunWizard(
                {"-nofirstpage", "-restore"},
                [&](ZRWIZ::CMainWindow& wizard) {
                    Next(wizard);
                    Edit(wizard, ZRWIZ::kPageRestore, "folder")->setText(QString::fromStdString(gone));
                    Edit(wizard, ZRWIZ::kPageRestore, "password")->setText("p");
                    ZRSTD::DeletePath(gone);  // gone by the time the run starts
                    Next(wizard);
                    ASSERT_TRUE(zrtest::WaitFor([&] { return wizard.LastError().has_value() && !wizard.Running(); }));
                    errorCode = wizard.LastError()->Code();
                    wizard.reject();
                },
                [&] { return ZRWIZ::WizardContext{SettingsFile(), {}, ZRWIZ::CheckCloudCredentials, m_preflight}; });
        },
        {QMessageBox::Yes, QMessageBox::Ok});
    ASSERT_EQ(boxes.size(), 2u) << "the confirmation and the error, nothing as the window closes";
    EXPECT_EQ(boxes[1].text.toStdString(), "Directory '" + gone + "' must exist.");
    EXPECT_NE(errorCode, 0);
    EXPECT_EQ(exitCode, errorCode);
}

TEST_F(RunGuiTest, RightToLeftLanguageMirrorsTheWindow) {
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    Qt::LayoutDirection direction = Qt::LeftToRight;
    RunWizard({}, [&](ZRWIZ::CMainWindow& wizard) {
        direction = wizard.layoutDirection();
        wizard.reject();
    });
    QLocale::setDefault(QLocale::c());
    QApplication::setLayoutDirection(Qt::LeftToRight);
    EXPECT_EQ(direction, Qt::RightToLeft);
}

TEST_F(RunGuiTest, ErrorBeforeTheWindowIsShownInAMessageBox) {
    auto boxes = zrtest::AnswerBoxes(
        [] { ShowWizardError(ZRSTD::Error("ZRSTD", ZRSTD::kErrorGeneral, {"refused"}).WithMessage("refused")); },
        {QMessageBox::Ok});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(), "refused");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
}

// Without a display the program says so on the console and points to the
// console options; a non-administrator is refused before that.
TEST(RunGuiWithoutDisplay, SaysSoAndFails) {
    zrtest::TempDir root;
    const std::vector<std::pair<std::string, std::string>> noDisplay{
        {"ZRSUITE_ROOT", root.Path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    auto r = zrtest::Run(kProgram, {}, {.env = noDisplay});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("no display is available"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("zrbackup -?"), std::string::npos) << r.output;

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    r = zrtest::Run(kProgram, {"-nofirstpage"}, {.env = noDisplay, .uid = 65534});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_NE(r.output.find("You must be an administrator or a member of ZRAdmins group"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("no display"), std::string::npos) << r.output;
}

}  // namespace
