// The backup, restore and action pages: when Next and Back are offered, the
// questions and warnings before a run, and what the wizard remembers.
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QTreeWidget>

#include <filesystem>
#include <thread>

#include "wizard/backup_page.h"
#include "wizard/wizard_texts.h"
#include "wizard_fixture.h"

namespace {

using zrtest::AnswerBoxes;
using ZRWIZ::kPageBackup;
using ZRWIZ::kPageRestore;
using ZRWIZ::ServerFacts;

class WizardPages : public zrtest::WizardTest {};

const ServerFacts kLocal{};
const ServerFacts kLinux{.bLinuxSql = true, .bRemoteSql = true};
const ServerFacts kCloud{.bCloudSql = true, .cloudType = ZRBK::kCloudAmazonS3, .bRemoteSql = true};

TEST_F(WizardPages, NextFollowsTheFieldsAndSaysWhyNot) {
    const std::string backup = m_root / "backups/zrbackup2026-01-02#03-04-05";
    MakeListedBackup(backup, "2026-01-02T03:04:05Z");
    struct Row {
        const char* what;
        bool restore;
        ServerFacts facts;
        const char* cloudName = "";  // a storage remembered from an earlier sign-in
        const char* cloudFolder = "";
        const char* folder = "";
        const char* linuxFolder = "";
        const char* password = "";
        const char* confirm = "";
        bool useTs = false;
        bool migrate = false;
        const char* localBackup = "";
        bool next = false;
        int why = 0;  // the text under the fields while Next is not offered
        const char* snap = nullptr;  // the page's screenshot, when asked for
    };
    using namespace ZRWIZ;
    const Row rows[] = {
        {.what = "backup without a folder", .restore = false, .facts = kLocal, .why = kTextNeedBackupFolder},
        {.what = "backup with a folder", .restore = false, .facts = kLocal, .folder = "/b", .next = true},
        {.what = "passwords that differ", .restore = false, .facts = kLocal, .folder = "/b", .password = "a", .confirm = "b",
         .why = kTextPasswordsDiffer, .snap = "backup-next-held"},
        {.what = "passwords that match", .restore = false, .facts = kLocal, .folder = "/b", .password = "a", .confirm = "a", .next = true},
        {.what = "Linux folder missing", .restore = false, .facts = kLinux, .folder = "//nas/backups", .why = kTextNeedLinuxFolder},
        {.what = "Linux folder given", .restore = false, .facts = kLinux, .folder = "//nas/backups", .linuxFolder = "/mnt/backups", .next = true,
         .snap = "backup-linux-folder"},
        {.what = "restore without a folder", .restore = true, .facts = kLocal, .password = "x", .why = kTextNeedRestoreFolder},
        {.what = "restore from a backup", .restore = true, .facts = kLocal, .folder = backup.c_str(), .password = "x", .next = true},
        {.what = "restore without its Linux folder", .restore = true, .facts = kLinux, .folder = "//nas/backups", .why = kTextNeedLinuxFolder},
        {.what = "no cloud storage chosen", .restore = false, .facts = kCloud, .why = kTextNeedCloudStorage},
        {.what = "cloud storage without a folder", .restore = false, .facts = kCloud, .cloudName = "fd-backups", .why = kTextNeedCloudFolder},
        {.what = "cloud storage, time-stamped folder", .restore = false, .facts = kCloud, .cloudName = "fd-backups", .useTs = true, .next = true},
        {.what = "cloud storage with a folder", .restore = false, .facts = kCloud, .cloudName = "fd-backups", .cloudFolder = "server1", .next = true,
         .snap = "backup-cloud"},
        {.what = "migration without a local backup", .restore = true, .facts = kCloud, .cloudName = "fd-backups", .cloudFolder = "server1", .migrate = true,
         .why = kTextNeedLocalBackup},
        {.what = "migration with a local backup", .restore = true, .facts = kCloud, .cloudName = "fd-backups", .cloudFolder = "server1", .migrate = true,
         .localBackup = "/var/backups/fd/zrbackup2026-01-02#03-04-05", .next = true, .snap = "restore-migration"},
        {.what = "cloud restore", .restore = true, .facts = kCloud, .cloudName = "fd-backups", .cloudFolder = "server1", .next = true},
    };
    for (const Row& row : rows) {
        QFile::remove(SettingsFile());
        {
            ZRWIZ::CWizardSettings saved(SettingsFile());
            saved.WriteString(ZRWIZ::kValueS3Name, row.cloudName);
            saved.WriteString(ZRWIZ::kValueS3Path, row.cloudFolder);
            saved.Flush();
        }
        auto wizard = MakeWizard(row.facts);
        GoToFolderPage(*wizard, row.restore);
        const int page = row.restore ? kPageRestore : kPageBackup;
        ASSERT_EQ(wizard->currentId(), page) << row.what;
        if (!row.facts.bCloudSql) Edit(*wizard, page, "folder")->setText(row.folder);
        Edit(*wizard, page, "linuxFolder")->setText(row.linuxFolder);
        Edit(*wizard, page, "password")->setText(row.password);
        if (row.restore) {
            Control<QCheckBox>(*wizard, page, "migrate")->setChecked(row.migrate);
            Edit(*wizard, page, "localBackup")->setText(row.localBackup);
        } else {
            Edit(*wizard, page, "confirmPassword")->setText(row.confirm);
            Control<QCheckBox>(*wizard, page, "useTimeStamp")->setChecked(row.useTs);
        }
        EXPECT_EQ(NextEnabled(*wizard), row.next) << row.what;
        EXPECT_EQ(Control<QLabel>(*wizard, page, "status")->text(), row.why ? WizardText(row.why) : QString()) << row.what;
        EXPECT_TRUE(BackEnabled(*wizard)) << row.what;
        if (row.snap) zrtest::Snap(wizard.get(), row.snap);
    }
}

TEST_F(WizardPages, NoFirstPageStartsAtTheActionAndOffersNoWayBack) {
    struct Row {
        std::vector<const char*> args;
        int startPage;
        bool restore;
        std::string resultFile;
        bool backOnFolderPage;
    };
    const Row rows[] = {
        {{}, ZRWIZ::kPageWelcome, false, "", true},
        // Without "nofirstpage" the other switches mean nothing to the wizard.
        {{"-restore", "-rsltfile", "/tmp/ignored"}, ZRWIZ::kPageWelcome, false, "", true},
        {{"-nofirstpage"}, ZRWIZ::kPageAction, false, "", false},
        {{"-NoFirstPage", "-restore", "-rsltfile", "/tmp/result.ini"}, ZRWIZ::kPageAction, true, "/tmp/result.ini", false},
    };
    for (const Row& row : rows) {
        auto wizard = MakeWizard(kLocal, row.args);
        EXPECT_EQ(wizard->currentId(), row.startPage);
        EXPECT_FALSE(BackEnabled(*wizard));
        EXPECT_EQ(wizard->Request().wstrResultFile, row.resultFile);
        EXPECT_EQ(wizard->Request().wstrResultFile, row.resultFile);
        if (row.startPage == ZRWIZ::kPageWelcome) Next(*wizard);
        EXPECT_EQ(Control<QAbstractButton>(*wizard, ZRWIZ::kPageAction, "restoreChoice")->isChecked(), row.restore);
        Next(*wizard);
        EXPECT_EQ(wizard->currentId(), row.restore ? kPageRestore : kPageBackup);
        EXPECT_EQ(BackEnabled(*wizard), row.backOnFolderPage);
    }
}

TEST_F(WizardPages, EmptyPasswordIsAskedForWithNoAsTheDefault) {
    auto wizard = MakeWizard();
    GoToFolderPage(*wizard, false);
    Edit(*wizard, kPageBackup, "folder")->setText(QString::fromStdString(m_root / "backups"));

    auto boxes = AnswerBoxes([&] { Next(*wizard); }, {QMessageBox::No}, {"question-empty-password"});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, ZRWIZ::WizardText(ZRWIZ::kTextEmptyPasswordQuestion));
    EXPECT_EQ(boxes[0].text.toStdString(),
              "You are going to back up Administration Server with empty password. Continue ?");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].defaultButton, QMessageBox::No);
    EXPECT_EQ(wizard->currentId(), kPageBackup) << "No keeps the page";

    bool accepted = false;
    boxes = AnswerBoxes([&] { accepted = wizard->currentPage()->validatePage(); }, {QMessageBox::Yes});
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(accepted);
    // The run then uses the default password in its place.
    EXPECT_TRUE(wizard->Request().wstrSaveCertPswd.empty());

    Edit(*wizard, kPageBackup, "password")->setText("p");
    Edit(*wizard, kPageBackup, "confirmPassword")->setText("p");
    boxes = AnswerBoxes([&] { accepted = wizard->currentPage()->validatePage(); }, {});
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(accepted);
    EXPECT_EQ(wizard->Request().wstrSaveCertPswd, "p");
}

TEST_F(WizardPages, RemoteServerNeedsAFolderItCanReach) {
    const ServerFacts remote{.bRemoteSql = true};
    struct Row {
        const char* what;
        bool restore;
        bool certOnly;
        const char* folder;
        bool warned;
    };
    const std::string local = m_root / "backups";
    const Row rows[] = {
        {"backup to a local folder", false, false, local.c_str(), true},
        {"restore from a local folder", true, false, local.c_str(), true},
        {"backup to a share", false, false, "//fileserver/backups", false},
        {"restore from a share", true, false, "\\\\fileserver\\backups", false},
        {"certificates only", false, true, local.c_str(), false},
    };
    for (const Row& row : rows) {
        auto wizard = MakeWizard(remote);
        Next(*wizard);
        Control<QCheckBox>(*wizard, ZRWIZ::kPageAction, "certificateOnly")->setChecked(row.certOnly);
        Control<QAbstractButton>(*wizard, ZRWIZ::kPageAction, row.restore ? "restoreChoice" : "backupChoice")->click();
        Next(*wizard);
        const int page = row.restore ? kPageRestore : kPageBackup;
        Edit(*wizard, page, "folder")->setText(row.folder);
        Edit(*wizard, page, "password")->setText("p");
        if (!row.restore) Edit(*wizard, page, "confirmPassword")->setText("p");
        bool accepted = false;
        // A restore that may go on is confirmed first.
        const bool confirmed = row.restore && !row.warned;
        std::deque<QMessageBox::StandardButton> answers;
        if (confirmed) answers.push_back(QMessageBox::Yes);
        auto boxes = AnswerBoxes([&] { accepted = wizard->currentPage()->validatePage(); }, answers,
                                 {row.warned && !row.restore ? "warning-remote-server" : nullptr});
        EXPECT_EQ(accepted, !row.warned) << row.what;
        ASSERT_EQ(boxes.size(), row.warned || confirmed ? 1u : 0u) << row.what;
        if (row.warned) {
            EXPECT_EQ(boxes[0].text.toStdString(), "Your SQL Server is remote. Use UNC-path to backup or restore it.");
        }
    }
}

// The restore page lists what the chosen folder holds; only a backup that
// finished can be chosen, and the newest of those is chosen to begin with.
TEST_F(WizardPages, RestorePageListsTheBackupsOfTheFolder) {
    const std::string parent = m_root / "backups";
    MakeListedBackup(parent + "/zrbackup2026-01-02#03-04-05", "2026-01-02T03:04:05Z", 3 << 20);
    MakeListedBackup(parent + "/.zrbackup2026-01-03#00-00-00.partial", "2026-01-03T00:00:00Z");
    ZRSTD::CreateDirectories(parent + "/zrbackup2026-01-01#00-00-00", 0700);  // an older version's: no manifest
    ZRSTD::WriteFileAtomically(parent + "/zrbackup2026-01-01#00-00-00/srvinfo.dat", std::string("old"));
    ZRSTD::CreateDirectories(parent + "/notes", 0700);  // not a backup: not listed

    const ServerFacts onLinux{.bLinuxSql = true};
    auto wizard = MakeWizard(onLinux);
    GoToFolderPage(*wizard, true);
    Edit(*wizard, kPageRestore, "folder")->setText(QString::fromStdString(parent));
    Edit(*wizard, kPageRestore, "linuxFolder")->setText("/mnt/backups/");
    Edit(*wizard, kPageRestore, "password")->setText("p");
    auto* list = Control<QTreeWidget>(*wizard, kPageRestore, "backups");
    std::vector<std::string> shown;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        shown.push_back((list->topLevelItem(i)->text(0) + " " + list->topLevelItem(i)->text(3)).toStdString());
    EXPECT_EQ(shown, (std::vector<std::string>{".zrbackup2026-01-03#00-00-00.partial partial",
                                               "zrbackup2026-01-01#00-00-00 unsigned",
                                               "zrbackup2026-01-02#03-04-05 complete"}));
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems()[0]->text(0), "zrbackup2026-01-02#03-04-05");
    std::uint64_t size = 0;
    for (const auto& file : std::filesystem::directory_iterator(parent + "/zrbackup2026-01-02#03-04-05"))
        size += file.file_size();
    EXPECT_EQ(list->topLevelItem(2)->text(2), QLocale().formattedDataSize(static_cast<qint64>(size)));
    zrtest::Snap(wizard.get(), "04-restore");

    // A click on the partial one chooses nothing.
    QTreeWidgetItem* partial = list->topLevelItem(0);
    EXPECT_FALSE(partial->flags() & Qt::ItemIsSelectable);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(partial).center());
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems()[0]->text(0), "zrbackup2026-01-02#03-04-05");

    // Next runs the checks on the chosen backup, then asks; No keeps the page.
    auto boxes = AnswerBoxes([&] { Next(*wizard); }, {QMessageBox::No});
    EXPECT_EQ(wizard->currentId(), kPageRestore);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].defaultButton, QMessageBox::No);
    const QString& question = boxes[0].text;
    EXPECT_TRUE(question.contains(QString::fromStdString("'" + parent + "/zrbackup2026-01-02#03-04-05' (made ")))
        << question.toStdString();
    EXPECT_TRUE(question.contains("the installation under '/opt/orvanta'")) << question.toStdString();
    EXPECT_TRUE(question.contains("the database 'zrsrv_db'")) << question.toStdString();
    EXPECT_EQ(wizard->Request().wstrBackupPath, parent + "/zrbackup2026-01-02#03-04-05");
    EXPECT_EQ(wizard->Request().wstrLinuxBackupPath, "/mnt/backups/zrbackup2026-01-02#03-04-05");

    // Folders with nothing to restore say so under the fields.
    const std::string onlyPartial = m_root / "only-partial";
    MakeListedBackup(onlyPartial + "/.zrbackup2026-01-03#00-00-00.partial", "2026-01-03T00:00:00Z");
    const std::string empty = m_root / "empty";
    ZRSTD::CreateDirectories(empty, 0700);
    const std::string missing = m_root / "missing";
    struct Row {
        std::string folder;
        QString why;
    };
    for (const Row& row : {Row{onlyPartial, ZRWIZ::WizardText(ZRWIZ::kTextNeedCompleteBackup)},
                           Row{empty, ZRWIZ::WizardText(ZRWIZ::kTextNoBackupInFolder)},
                           Row{missing, ZRWIZ::WizardText(ZRWIZ::kTextFolderUnreadable).arg("")}}) {
        Edit(*wizard, kPageRestore, "folder")->setText(QString::fromStdString(row.folder));
        EXPECT_FALSE(NextEnabled(*wizard)) << row.folder;
        EXPECT_TRUE(Control<QLabel>(*wizard, kPageRestore, "status")->text().startsWith(row.why)) << row.folder;
    }
    zrtest::Snap(wizard.get(), "restore-next-held");

    // The folder of a backup itself: that backup.
    Edit(*wizard, kPageRestore, "folder")->setText(QString::fromStdString(parent + "/zrbackup2026-01-02#03-04-05"));
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_TRUE(NextEnabled(*wizard));
    bool accepted = false;
    boxes = AnswerBoxes([&] { accepted = wizard->currentPage()->validatePage(); }, {QMessageBox::Yes});
    EXPECT_TRUE(accepted);
    EXPECT_EQ(wizard->Request().wstrBackupPath, parent + "/zrbackup2026-01-02#03-04-05");
    EXPECT_EQ(wizard->Request().wstrLinuxBackupPath, "/mnt/backups/");
}

// Next runs the checks of "-check" on what the page asked for, away from
// the window's thread; what they refuse is said once, on the page, until a
// field changes.
TEST_F(WizardPages, ChecksRunBeforeNextAndARefusalIsShownOnThePage) {
    const std::thread::id windowThread = std::this_thread::get_id();
    int calls = 0;
    ZRBK::RunInput seen;
    ZRSTD::SecureString seenPassword;
    bool onWorker = false;
    m_preflight = [&](const ZRBK::RunInput& request, const ZRBK::RunSecret& secret) -> ZRBK::PreflightFindings {
        ++calls;
        seen = request;
        seenPassword = secret.password;
        onWorker = std::this_thread::get_id() != windowThread;
        ZRSTD::ThrowGeneral("'" + request.wstrBackupPath + "' cannot be written <b>now</b>.");
    };
    auto wizard = MakeWizard();
    GoToFolderPage(*wizard, false);
    const std::string folder = m_root / "backups";
    Edit(*wizard, kPageBackup, "folder")->setText(QString::fromStdString(folder));
    auto boxes = AnswerBoxes([&] { Next(*wizard); }, {QMessageBox::Yes});  // the empty password
    ASSERT_EQ(boxes.size(), 1u) << "the refusal is not shown in a box";
    EXPECT_EQ(wizard->currentId(), kPageBackup);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(seen.wstrBackupPath, folder);
    EXPECT_EQ(seenPassword, ZRBK::SettlePassword({})) << "an empty password is checked as the run settles it";
    EXPECT_TRUE(wizard->isEnabled());
    auto* status = Control<QLabel>(*wizard, kPageBackup, "status");
    EXPECT_EQ(status->text().toStdString(), "The run cannot start: '" + folder + "' cannot be written <b>now</b>.");
    EXPECT_EQ(status->textFormat(), Qt::PlainText);

    Edit(*wizard, kPageBackup, "password")->setText("p");
    EXPECT_EQ(status->text(), ZRWIZ::WizardText(ZRWIZ::kTextPasswordsDiffer));
    Edit(*wizard, kPageBackup, "confirmPassword")->setText("p");
    EXPECT_EQ(status->text(), "");
}

TEST_F(WizardPages, FoldersAreRememberedForTheNextWizard) {
    {
        auto first = MakeWizard(kLinux);
        GoToFolderPage(*first, false);
        Edit(*first, kPageBackup, "folder")->setText("//nas/backups");
        Edit(*first, kPageBackup, "linuxFolder")->setText("/mnt/backups");
        Control<QCheckBox>(*first, kPageBackup, "useTimeStamp")->setChecked(true);
        first->back();
        Control<QAbstractButton>(*first, ZRWIZ::kPageAction, "restoreChoice")->click();
        Next(*first);
        Edit(*first, kPageRestore, "folder")->setText("//nas/backups/zrbackup2026-01-02#03-04-05");
        Edit(*first, kPageRestore, "linuxFolder")->setText("/mnt/backups/zrbackup2026-01-02#03-04-05");
        first->reject();
    }
    EXPECT_EQ(QFileInfo(SettingsFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0) << "for the user only";
    QSettings file(SettingsFile(), QSettings::IniFormat);
    EXPECT_EQ(file.value("34/1093/1.0.0.0/Backup2/BkpDir").toString(), "//nas/backups");
    EXPECT_EQ(file.value("34/1093/1.0.0.0/Backup2/BkpUseTs").toInt(), 1);

    auto second = MakeWizard(kLinux);
    EXPECT_EQ(Edit(*second, kPageBackup, "folder")->text(), "//nas/backups");
    EXPECT_EQ(Edit(*second, kPageBackup, "linuxFolder")->text(), "/mnt/backups");
    EXPECT_TRUE(Control<QCheckBox>(*second, kPageBackup, "useTimeStamp")->isChecked());
    EXPECT_EQ(Edit(*second, kPageRestore, "folder")->text(), "//nas/backups/zrbackup2026-01-02#03-04-05");
    EXPECT_EQ(Edit(*second, kPageRestore, "linuxFolder")->text(), "/mnt/backups/zrbackup2026-01-02#03-04-05");
    // Passwords are never remembered.
    EXPECT_EQ(Edit(*second, kPageBackup, "password")->text(), "");
}

TEST_F(WizardPages, KeyboardReachesTheControls) {
    auto wizard = MakeWizard();
    wizard->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(wizard.get()));
    GoToFolderPage(*wizard, false);

    // Tab walks through every control of the page that takes input.
    std::vector<std::string> reached;
    QWidget* start = Edit(*wizard, kPageBackup, "folder");
    start->setFocus();
    for (QWidget* widget = start; reached.size() < 20; widget = widget->nextInFocusChain()) {
        if (widget->focusPolicy() & Qt::TabFocus && widget->isVisible() && wizard->currentPage()->isAncestorOf(widget))
            reached.push_back(widget->objectName().toStdString());
        if (widget->nextInFocusChain() == start) break;
    }
    EXPECT_EQ(reached, (std::vector<std::string>{"folder", "browse", "useTimeStamp", "azureFormat", "password",
                                                 "confirmPassword"}));

    // Alt+R is "B&rowse": it opens the folder dialog (the button's click
    // follows the shortcut a moment later).
    bool dialogOpened = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()); dialog && dialog != wizard.get()) {
            dialogOpened = true;
            dialog->reject();
        }
    });
    poll.start(5);
    QTest::keySequence(wizard->windowHandle(), QKeySequence(Qt::ALT | Qt::Key_R));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialogOpened; }, 60000));
}

}  // namespace
