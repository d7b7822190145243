// RunGui as the entry calls it: exit codes, the layout direction of the
// user's language, and what happens without a display.
#include <QSettings>

#include "std/error.h"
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
        [] { ShowWizardError(ZRERR::Error("ZRSTD", ZRSTD::kErrorGeneral, {"refused"}).WithMessage("refused")); },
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
