// The whole wizard against a real installation: its database on a private
// MariaDB server, its services running as stand-ins under their own
// supervisord. The window is driven as an administrator would drive it,
// through a backup and a restore; the restore must bring the installation
// back exactly, and the message view must tell the story.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>

#include <QSettings>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "database/mariadb_server.h"
#include "support/held_tool.h"
#include "wizard/progress_page.h"
#include "wizard/wizard_texts.h"
#include "wizard_fixture.h"

namespace {

namespace fs = std::filesystem;
using zrtest::AnswerBoxes;
using zrtest::RedText;
using zrtest::Snap;
using ZRWIZ::CMainWindow;

const char kPassword[] = "wizard pass \xC3\xA4";

class WizardE2E : public zrtest::DbInstallationTest, protected zrtest::WizardDriver {
protected:
    void SetUp() override {
        DbInstallationTest::SetUp();
        if (NotReady()) return;
        m_servicesStarted = true;
        auto r = zrtest::Run(std::string(ZR_SOURCE_DIR) + "/scripts/services",
                             {"start", m_installation->Root(), zrtest::BinaryPath("tools/zrsrvd/zrsrvd")});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::MessageTable());
        // The program starts its tools from its own folder: here, the folder
        // of this test program.
        for (const char* tool : {"zrsqldmp", "zrcmdbrs"}) {
            std::error_code ec;
            fs::create_symlink(zrtest::BinaryPath(std::string("apps/zrbackup/") + tool),
                               ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), tool), ec);
        }
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(m_work.Path()));
    }
    void TearDown() override {
        if (m_servicesStarted) zrtest::Run(std::string(ZR_SOURCE_DIR) + "/scripts/services", {"stop", m_installation->Root()});
        ZRSTD::DeinitModuleLocalizationDefaults(ZRBK::messages::kModule);
    }

    static ZRWIZ::CWizPageProgress& ProgressPage(CMainWindow& wizard) {
        return *static_cast<ZRWIZ::CWizPageProgress*>(wizard.page(ZRWIZ::kPageProgress));
    }

    // Presses Next on a folder page (its checks pass; a restore is
    // confirmed) and waits for the run; returns the texts of the message
    // boxes the run showed (a failure shows one).
    // `values` receives every value the bar took.
    static std::vector<std::string> RunFromPage(CMainWindow& wizard, const char* snapWhileRunning = nullptr,
                                                const char* snapQuestion = nullptr, std::string* question = nullptr,
                                                std::vector<int>* values = nullptr) {
        bool snapped = false;
        QObject::connect(&ProgressPage(wizard).ProgressBar(), &QProgressBar::valueChanged, &wizard, [&](int value) {
            if (values) values->push_back(value);
            // Once the services are held and the copying has begun.
            if (snapWhileRunning && !snapped && value >= 20 && wizard.Running()) {
                snapped = true;
                Snap(&wizard, snapWhileRunning);
            }
        });
        const bool restore = wizard.currentId() == ZRWIZ::kPageRestore;
        const auto questions = AnswerBoxes([&] { Next(wizard); }, {QMessageBox::Yes}, {snapQuestion});
        EXPECT_EQ(questions.size(), restore ? 1u : 0u);
        if (question && !questions.empty()) *question = questions[0].text.toStdString();
        if (wizard.currentId() != ZRWIZ::kPageProgress) {
            // The folder page says why its checks refused the run.
            const auto* status = wizard.currentPage()->findChild<QLabel*>("status");
            ADD_FAILURE() << "the run did not start: " << (status ? status->text().toStdString() : "");
            return {"(no run)"};
        }
        std::vector<std::string> texts;
        bool finished = false;
        for (const auto& box : AnswerBoxes([&] { finished = zrtest::WaitFor([&] { return !wizard.Running(); }); },
                                           {QMessageBox::Ok}))
            texts.push_back(box.text.toStdString());
        EXPECT_TRUE(finished);
        QObject::disconnect(&ProgressPage(wizard).ProgressBar(), &QProgressBar::valueChanged, &wizard, nullptr);
        return texts;
    }

    static std::string Messages(CMainWindow& wizard) {
        return ProgressPage(wizard).MessageView().toPlainText().toStdString();
    }

    // The lines of a successful run, in this order.
    static void ExpectSuccessLines(CMainWindow& wizard, std::vector<std::string> lines) {
        const std::string text = Messages(wizard);
        lines.push_back("Operation completed successfully !");
        size_t at = 0;
        for (const auto& line : lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << "'" << line << "' in:\n" << text;
            if (found != std::string::npos) at = found;
        }
        EXPECT_EQ(RedText(ProgressPage(wizard).MessageView()).toStdString(), "") << text;
        EXPECT_EQ(ProgressPage(wizard).ProgressBar().value(), 100);
    }

    std::string OnlyBackup() {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_backups, ec)) found.push_back(e.path().string());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found[0];
    }

    bool m_servicesStarted = false;
    zrtest::TempDir m_work;
    std::string m_backups = m_work / "backups";
};

TEST_F(WizardE2E, BackupAndRestoreThroughTheWindow) {
    // Rows enough (32 MB: eight blocks) that the dump writes its progress
    // several times.
    m_server.AddBulkTable("zrsrv_db.bulk", 32);
    const std::string before = m_installation->Digest();

    const int backupCode = RunWizard({}, [&](CMainWindow& wizard) {
        Snap(&wizard, "01-welcome");
        Next(wizard);
        Snap(&wizard, "02-action");
        Control<QAbstractButton>(wizard, ZRWIZ::kPageAction, "backupChoice")->click();
        Next(wizard);
        Edit(wizard, ZRWIZ::kPageBackup, "folder")->setText(QString::fromStdString(m_backups));
        Control<QCheckBox>(wizard, ZRWIZ::kPageBackup, "useTimeStamp")->setChecked(true);
        Edit(wizard, ZRWIZ::kPageBackup, "password")->setText(QString::fromUtf8(kPassword));
        Edit(wizard, ZRWIZ::kPageBackup, "confirmPassword")->setText(QString::fromUtf8(kPassword));
        Snap(&wizard, "03-backup");

        // The bar moves through the dump (from 40 % to 80 %), not only
        // between steps: with the dump held halfway, however fast this
        // machine dumps, the bar shows a value between the two.
        std::atomic<int> shown{0};
        QObject::connect(&ProgressPage(wizard).ProgressBar(), &QProgressBar::valueChanged, &wizard,
                         [&](int value) { shown = value; });
        const zrtest::MidwayHold dump("zrsqldmp", [&] { return shown > 40 && shown < 80; });
        std::vector<int> bar;
        EXPECT_EQ(RunFromPage(wizard, "05-progress-running", nullptr, nullptr, &bar), std::vector<std::string>{});
        EXPECT_TRUE(dump.Held()) << "the dump was never seen halfway";
        EXPECT_TRUE(dump.Satisfied()) << ::testing::PrintToString(bar);
        EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](int v) { return v > 40 && v < 80; }))
            << ::testing::PrintToString(bar);
        EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << ::testing::PrintToString(bar);
        ExpectSuccessLines(wizard, {"Checking paths...OK", "Preparing...OK", "Opening SCM...OK",
                                    "Backing up Administration Server settings...", "Backing up database..."});
        Snap(&wizard, "06-progress-done");
        Next(wizard);
        EXPECT_EQ(Control<QLabel>(wizard, ZRWIZ::kPageLast, "outcome")->text().toStdString(),
                  "Backup/restore was successfully made");
        // The backup's own folder, under its final name.
        EXPECT_EQ(Control<QLabel>(wizard, ZRWIZ::kPageLast, "target")->text().toStdString(),
                  "The Administration Server was backed up to '" + OnlyBackup() + "'.");
        Snap(&wizard, "07-completion");
        wizard.button(QWizard::FinishButton)->click();
    });
    EXPECT_EQ(backupCode, 0);
    const std::string folder = OnlyBackup();
    ASSERT_TRUE(fs::exists(folder + "/orvsqldb.bkp"));

    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    m_server.Admin("DROP VIEW zrsrv_db.v_host_activity");
    ASSERT_NE(m_installation->Digest(), before);

    // Started by the server's console for a restore, given the folder that
    // holds the backups: the list offers the one there.
    const int restoreCode = RunWizard({"-nofirstpage", "-restore"}, [&](CMainWindow& wizard) {
        EXPECT_EQ(wizard.currentId(), ZRWIZ::kPageAction);
        Next(wizard);
        ASSERT_EQ(wizard.currentId(), ZRWIZ::kPageRestore);
        Edit(wizard, ZRWIZ::kPageRestore, "folder")->setText(QString::fromStdString(m_backups));
        auto* list = Control<QTreeWidget>(wizard, ZRWIZ::kPageRestore, "backups");
        ASSERT_EQ(list->topLevelItemCount(), 1);
        EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), fs::path(folder).filename().string());
        EXPECT_EQ(list->topLevelItem(0)->text(3).toStdString(), "complete");
        EXPECT_EQ(list->selectedItems().size(), 1);

        // A wrong password is refused by the checks before any run: said
        // on the page, in no message box, with the services untouched.
        Edit(wizard, ZRWIZ::kPageRestore, "password")->setText("not the password");
        EXPECT_EQ(AnswerBoxes([&] { Next(wizard); }, {}).size(), 0u);
        EXPECT_EQ(wizard.currentId(), ZRWIZ::kPageRestore);
        EXPECT_EQ(Control<QLabel>(wizard, ZRWIZ::kPageRestore, "status")->text().toStdString(),
                  "The run cannot start: Invalid password");
        EXPECT_EQ(Messages(wizard), "") << "no run was started";
        Snap(&wizard, "restore-check-refused");

        Edit(wizard, ZRWIZ::kPageRestore, "password")->setText(QString::fromUtf8(kPassword));
        EXPECT_EQ(Control<QLabel>(wizard, ZRWIZ::kPageRestore, "status")->text().toStdString(), "");
        std::string question;
        EXPECT_EQ(RunFromPage(wizard, nullptr, "question-restore", &question), std::vector<std::string>{});
        // What the checks found on the installation: its root and its database.
        for (const std::string& named : {"the backup '" + folder + "' (made ", "the installation under '" + m_installation->Root() + "'",
                                         std::string("the database 'zrsrv_db'")})
            EXPECT_NE(question.find(named), std::string::npos) << named << " in " << question;
        ExpectSuccessLines(wizard, {"Checking paths...OK", "Opening SCM...OK", "Restoring Administration Server settings...",
                                    "Restoring database..."});
        Next(wizard);
        EXPECT_EQ(Control<QLabel>(wizard, ZRWIZ::kPageLast, "target")->text().toStdString(),
                  "The Administration Server was restored from '" + folder + "'.");
        wizard.button(QWizard::FinishButton)->click();
    });
    EXPECT_EQ(restoreCode, 0);
    EXPECT_EQ(m_installation->Digest(), before);
}

}  // namespace
