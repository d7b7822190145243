// The progress page: the run on its worker, the buttons held while it
// works, its lines and percentage, and a failure shown and recoverable.
#include <QFile>
#include <QLabel>
#include <QProgressBar>

#include "std/file.h"
#include "wizard/progress_page.h"
#include "wizard/wizard_texts.h"
#include "wizard_fixture.h"

namespace {

using zrtest::AnswerBoxes;
using zrtest::RedText;
using ZRWIZ::CWizPageProgress;

class WizardProgress : public zrtest::WizardTest {
protected:
    static CWizPageProgress& ProgressPage(ZRWIZ::CMainWindow& wizard) {
        return *static_cast<CWizPageProgress*>(wizard.page(ZRWIZ::kPageProgress));
    }
};

TEST_F(WizardProgress, LinesAndPercentagesAreShown) {
    auto wizard = MakeWizard();
    CWizPageProgress& page = ProgressPage(*wizard);
    page.OnMessage("12:00:00 \tChecking paths...", false);
    page.OnMessage("OK (3 msec)\n", false);
    page.OnMessage("FAILED - Invalid password\n", true);
    EXPECT_EQ(page.MessageView().toPlainText().toStdString(),
              "12:00:00 \tChecking paths...OK (3 msec)\nFAILED - Invalid password\n");
    EXPECT_EQ(RedText(page.MessageView()).toStdString(), "FAILED - Invalid password");
    EXPECT_TRUE(page.MessageView().isReadOnly());
    EXPECT_TRUE(page.MessageView().font().fixedPitch() || QFontInfo(page.MessageView().font()).fixedPitch());

    for (auto [given, shown] : {std::pair{42, 42}, {150, 100}, {-5, 0}, {100, 100}}) {
        page.OnProgress(given);
        EXPECT_EQ(page.ProgressBar().value(), shown) << given;
    }
}

TEST_F(WizardProgress, FailedRunIsShownOnceAndCanBeTriedAgain) {
    auto wizard = MakeWizard();
    GoToFolderPage(*wizard, true);
    // A backup that is gone by the time the run starts.
    const std::string gone = m_root / "zrbackup2026-01-02#03-04-05";
    MakeListedBackup(gone, "2026-01-02T03:04:05Z");
    Edit(*wizard, ZRWIZ::kPageRestore, "folder")->setText(QString::fromStdString(gone));
    Edit(*wizard, ZRWIZ::kPageRestore, "password")->setText("p");
    ZRSTD::DeletePath(gone);
    auto boxes = AnswerBoxes([&] { Next(*wizard); }, {QMessageBox::Yes});
    ASSERT_EQ(boxes.size(), 1u) << "the restore is confirmed";
    ASSERT_EQ(wizard->currentId(), ZRWIZ::kPageProgress);

    // While the run works nothing leaves the page.
    EXPECT_TRUE(wizard->Running());
    EXPECT_FALSE(NextEnabled(*wizard));
    EXPECT_FALSE(BackEnabled(*wizard));
    EXPECT_FALSE(wizard->button(QWizard::CancelButton)->isEnabled());
    wizard->reject();
    EXPECT_TRUE(wizard->isVisible());

    bool finished = false;
    boxes = AnswerBoxes([&] { finished = zrtest::WaitFor([&] { return !wizard->Running(); }); }, {QMessageBox::Ok},
                        {"09-error-box"});
    ASSERT_TRUE(finished);
    const std::string message = "Directory '" + gone + "' must exist.";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(), message);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    const CWizPageProgress& page = ProgressPage(*wizard);
    EXPECT_EQ(RedText(page.MessageView()).toStdString(), "FAILED - " + message);
    // The bar stays where the run stopped, shown as failed, and the page
    // says the run failed: a full bar would read as success.
    EXPECT_LT(page.ProgressBar().value(), 20);
    EXPECT_TRUE(page.ProgressBar().property("failed").toBool());
    EXPECT_EQ(page.ProgressBar().text(), ZRWIZ::WizardText(ZRWIZ::kTextRunFailedBar).replace("%p", QString::number(page.ProgressBar().value())));
    EXPECT_TRUE(page.ProgressBar().styleSheet().contains("chunk"));
    EXPECT_EQ(page.subTitle(), ZRWIZ::WizardText(ZRWIZ::kTextRunFailed));
    ASSERT_TRUE(wizard->LastError());
    zrtest::Snap(wizard.get(), "08-progress-failed");

    // Back leads to the settings again; Next to a page that does not claim
    // success and names what failed and where, without the error again.
    EXPECT_TRUE(BackEnabled(*wizard));
    EXPECT_TRUE(NextEnabled(*wizard));
    EXPECT_TRUE(wizard->button(QWizard::CancelButton)->isEnabled());
    Next(*wizard);
    EXPECT_EQ(Control<QLabel>(*wizard, ZRWIZ::kPageLast, "outcome")->text(), ZRWIZ::WizardText(ZRWIZ::kTextErrorOccurred));
    EXPECT_EQ(Control<QLabel>(*wizard, ZRWIZ::kPageLast, "target")->text().toStdString(),
              "The restore from '" + gone + "' did not complete.");
    zrtest::Snap(wizard.get(), "07-completion-failed");
    wizard->back();
    wizard->back();
    EXPECT_EQ(wizard->currentId(), ZRWIZ::kPageRestore);
    // The folder is listed again: the backup is gone, and Next says so.
    EXPECT_FALSE(NextEnabled(*wizard));
}

TEST_F(WizardProgress, ACloudRunWithoutCredentialsFailsClearlyBeforeAnyWork) {
    const ZRWIZ::ServerFacts cloud{.bCloudSql = true, .cloudType = ZRBK::kCloudAmazonS3, .bRemoteSql = true};
    {
        ZRWIZ::CWizardSettings saved(SettingsFile());
        saved.WriteString(ZRWIZ::kValueS3Name, "bucket");
        saved.WriteString(ZRWIZ::kValueS3Path, "fd");
        saved.Flush();
    }
    const std::string resultFile = m_root / "result.ini";
    auto wizard = MakeWizard(cloud, {"-nofirstpage", "-rsltfile", resultFile.c_str()});
    Next(*wizard);
    Edit(*wizard, ZRWIZ::kPageBackup, "password")->setText("p");
    Edit(*wizard, ZRWIZ::kPageBackup, "confirmPassword")->setText("p");
    Next(*wizard);
    ASSERT_EQ(wizard->currentId(), ZRWIZ::kPageProgress);
    auto boxes = AnswerBoxes([&] { zrtest::WaitFor([&] { return !wizard->Running(); }); }, {QMessageBox::Ok});
    const std::string message = "Unusable cloud settings: the access key id and the secret key are both needed";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(), message);
    EXPECT_EQ(RedText(ProgressPage(*wizard).MessageView()).toStdString(), "FAILED - " + message);
    // The storage is checked with the paths, before the services are touched.
    QFile result(QString::fromStdString(resultFile));
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    const QByteArray written = result.readAll();
    EXPECT_TRUE(written.contains("code=6\r\n")) << written.toStdString();
    EXPECT_TRUE(written.contains(("desc=" + message).c_str())) << written.toStdString();
}

}  // namespace
