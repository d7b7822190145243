/*
 * Lets the user pick what a restore reads: a listed backup in a folder or, in cloud mode, the
 * storage plus optionally a local backup to migrate. ListFolder fills m_list and m_listed in the
 * same order, so that a row index finds its backup. Chosen maps the single selection back to it
 * and refuses partial backups. PageRulesFail turns that state into the message that blocks Next.
 * validatePage then writes the choice into the main window's request, checks that the server can
 * reach the folder, runs the preflight checks and asks the user to confirm.
 */
#include "wizard/restore_page.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>

#include "std/error.h"
#include "wizard/main_window.h"
#include "wizard/message_box.h"
#include "wizard/wizard_data.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {
namespace {

// A manifest's time (UTC, ISO 8601) in the user's time zone.
QString MadeText(const std::string& created) {
    // ISODate keeps a zone suffix such as Z, so toLocalTime shifts by the user's offset; text that
    // does not parse is shown unchanged.
    const QDateTime time = QDateTime::fromString(QString::fromStdString(created), Qt::ISODate);
    return time.isValid() ? time.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") : QString::fromStdString(created);
}

}  // namespace

CWizPageRestore::CWizPageRestore(CMainWindow& main)
    : CFolderPage(main, {kValueRstDir, kValueRstLinuxDir}, kTextRestoreFolder, kTextLinuxRestoreFolder) {
    setTitle(WizardText(kTextRestoreSettings));
    setSubTitle(WizardText(kTextRestoreSettingsHint));
    m_migrate = new QCheckBox(WizardText(kTextMigrateFromLocal), this);
    m_migrate->setObjectName("migrate");
    m_localBackup = new QLineEdit(this);
    m_localBackup->setObjectName("localBackup");
    m_localBackup->setReadOnly(true);
    m_browseLocal = new QPushButton(WizardText(kTextBrowse), this);
    m_browseLocal->setObjectName("browseLocal");
    m_password = NewPasswordEdit("password");

    m_listLabel = new QLabel(WizardText(kTextBackupsInFolder), this);
    m_list = new QTreeWidget(this);
    m_list->setObjectName("backups");
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHeaderLabels({WizardText(kTextColumnBackup), WizardText(kTextColumnMade), WizardText(kTextColumnSize),
                             WizardText(kTextColumnState)});
    m_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_list->header()->setStretchLastSection(true);
    m_listLabel->setBuddy(m_list);

    auto* grid = new QGridLayout(this);
    int row = 0;
    AddFolderRows(grid, row);
    grid->addWidget(m_listLabel, row++, 0, 1, 3);
    // The stretch goes to the row the list is about to take, so extra height goes to the list.
    grid->setRowStretch(row, 3);
    grid->addWidget(m_list, row++, 0, 1, 3);
    // Empty 6-pixel rows separate the list, the migration choice and the password.
    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(m_migrate, row++, 0, 1, 3);
    grid->addWidget(m_localBackup, row, 0, 1, 2);
    grid->addWidget(m_browseLocal, row++, 2);
    grid->setRowMinimumHeight(row++, 6);
    AddPasswordRow(grid, row, new QLabel(WizardText(kTextPassword), this), m_password);
    AddStatusRow(grid, row);
    grid->setColumnStretch(1, 1);

    // Moving a local backup into the cloud is offered only where backups go
    // to the cloud; there, the storage is checked when Next is pressed.
    for (QWidget* widget : {static_cast<QWidget*>(m_migrate), static_cast<QWidget*>(m_localBackup),
                            static_cast<QWidget*>(m_browseLocal)})
        widget->setVisible(CloudMode());
    // In cloud mode there is no folder to list, so the list and its label are hidden, and
    // ListFolder returns early there too.
    m_listLabel->setVisible(!CloudMode());
    m_list->setVisible(!CloudMode());
    ListFolder();
    // Starts with the local backup field disabled and the restore label on the folder, matching
    // the unchecked box.
    OnWantMigrate(false);

    // Each edit of the folder lists it again, so the list follows what is typed.
    connect(m_folder, &QLineEdit::textChanged, this, &CWizPageRestore::ListFolder);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CWizPageRestore::UpdateButtons);
    connect(m_migrate, &QCheckBox::toggled, this, &CWizPageRestore::OnWantMigrate);
    connect(m_localBackup, &QLineEdit::textChanged, this, &CWizPageRestore::UpdateButtons);
    connect(m_browseLocal, &QPushButton::clicked, this, &CWizPageRestore::OnBrowseLocal);
}

// Outside cloud mode the box is hidden, so a check left in it does not count.
bool CWizPageRestore::Migrating() const { return CloudMode() && m_migrate->isChecked(); }

void CWizPageRestore::OnWantMigrate(bool on) {
    m_localBackup->setEnabled(on);
    m_browseLocal->setEnabled(on);
    m_folderLabel->setText(WizardText(on ? kTextMigrationFolder : kTextRestoreFolder));
    UpdateButtons();
}

void CWizPageRestore::OnBrowseLocal() {
    // The dialog opens at the backup already chosen, or at the default local folder when none is
    // chosen yet.
    const QString start = m_localBackup->text().isEmpty() ? DefaultLocalBackupFolder() : m_localBackup->text();
    const QString chosen = QFileDialog::getExistingDirectory(this, WizardText(kTextChooseLocalBackup), start);
    // A cancelled dialog returns an empty string and leaves the field as it was.
    if (!chosen.isEmpty()) m_localBackup->setText(chosen);
}

void CWizPageRestore::ListFolder() {
    // The list, the backups and the last error are emptied first, so an empty field or cloud mode
    // leaves nothing stale.
    m_list->clear();
    m_listed.clear();
    m_listError.clear();
    const QString folder = m_folder->text();
    // For an empty folder field nothing is read, and PageRulesFail then reports that the folder
    // has no backup.
    if (CloudMode() || folder.isEmpty()) return UpdateButtons();
    try {
        // Only what the listing reads of each backup: no password is tried here.
        ZRCMPWD::RunKeys keys;
        m_listed = ZRBK::ListBackups(folder.toStdString(), std::nullopt, keys);
    } catch (...) {
        // A folder that cannot be read leaves m_listed empty and keeps the reason, which
        // PageRulesFail shows.
        m_listError = ErrorText(ZRSTD::ConvertCurrentException());
    }
    // newest ends as the last entry that is not partial, in the order the listing returned.
    QTreeWidgetItem* newest = nullptr;
    for (const ZRBK::ListedBackup& backup : m_listed) {
        auto* item = new QTreeWidgetItem(
            QStringList{QString::fromStdString(backup.name), MadeText(backup.created),
                        QLocale().formattedDataSize(static_cast<qint64>(backup.size)), ZRBK::StateName(backup.state)});
        if (backup.state == ZRBK::BackupState::kPartial) {
            // Shown, so that the user sees it is there, but never chosen.
            item->setFlags(Qt::ItemNeverHasChildren);
            for (int column = 0; column < item->columnCount(); ++column)
                item->setToolTip(column, WizardText(kTextPartialTip));
        } else {
            newest = item;
        }
        m_list->addTopLevelItem(item);
    }
    // In single selection mode setCurrentItem also selects the row, which is what Chosen reads.
    if (newest) m_list->setCurrentItem(newest);
    UpdateButtons();
}

const ZRBK::ListedBackup* CWizPageRestore::Chosen() const {
    const auto selected = m_list->selectedItems();
    // No selection, e.g. an empty list or one with only partial backups, gives null.
    if (selected.size() != 1) return nullptr;
    // Rows were added in m_listed's order, so the row index is the backup's index; an index
    // outside m_listed gives null.
    const int index = m_list->indexOfTopLevelItem(selected.front());
    if (index < 0 || static_cast<size_t>(index) >= m_listed.size()) return nullptr;
    const ZRBK::ListedBackup& backup = m_listed[static_cast<size_t>(index)];
    // A partial backup gives null here as well, so the rule does not rest on the item flags alone.
    return backup.state == ZRBK::BackupState::kPartial ? nullptr : &backup;
}

QString CWizPageRestore::PageRulesFail() const {
    // In cloud mode only a migration without a local backup blocks Next.
    if (CloudMode()) return Migrating() && m_localBackup->text().isEmpty() ? WizardText(kTextNeedLocalBackup) : QString();
    // The checks run in order: an unreadable folder, then a folder with no backups, then no
    // complete backup selected.
    if (!m_listError.isEmpty()) return WizardText(kTextFolderUnreadable).arg(m_listError);
    if (m_listed.empty()) return WizardText(kTextNoBackupInFolder);
    if (!Chosen()) return WizardText(kTextNeedCompleteBackup);
    return {};
}

int CWizPageRestore::CloudDestinationText() const {
    // The box is read without the cloud-mode check that Migrating adds.
    return m_migrate->isChecked() ? kTextMigrationFolder : kTextRestoreFolder;
}

QString CWizPageRestore::ChosenText() const {
    const ZRBK::RunInput& request = m_main.Request();
    if (request.IsCloudRun()) {
        // Storage and path are joined with a colon even when the path is empty, e.g. 'st1:'.
        QString cloud = "'" + QString::fromStdString(request.wstrS3StorageName + ":" + request.wstrS3StoragePath) + "'";
        // A migration names the local source beside the cloud target.
        if (!request.wstrMigrationSource.empty())
            cloud = WizardText(kTextMigrationSource)
                        .arg(cloud, "'" + QString::fromStdString(request.wstrMigrationSource) + "'");
        return cloud;
    }
    const QString folder = "'" + QString::fromStdString(request.wstrBackupPath) + "'";
    const ZRBK::ListedBackup* chosen = Chosen();
    // The time the backup was made is named only when a complete backup is chosen and records one;
    // otherwise just the folder is named.
    return chosen && !chosen->created.empty() ? WizardText(kTextBackupMade).arg(folder, MadeText(chosen->created))
                                              : folder;
}

bool CWizPageRestore::ConfirmRestore(const ZRBK::PreflightFindings& found) {
    const QString root = "'" + QString::fromStdString(found.installation) + "'";
    const QString text =
        m_main.Request().bCertOnly
            ? WizardText(kTextConfirmCertRestore).arg(ChosenText(), root)
            : WizardText(kTextConfirmRestore).arg(ChosenText(), root, "'" + QString::fromStdString(found.database) + "'");
    // No is the default button, so pressing Enter cancels the restore.
    return ShowMessage(this, QMessageBox::Warning, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

bool CWizPageRestore::validatePage() {
    StoreFolderFields();
    ZRBK::RunInput& request = m_main.Request();
    // Cleared when not migrating, so a source from an earlier visit to the page does not linger.
    request.wstrMigrationSource = Migrating() ? m_localBackup->text().toStdString() : std::string();
    request.bAzureFormat = false;
    // A backup chosen inside the folder: the run restores that one, and a
    // database server on Linux reads it in the same folder under its path.
    if (const ZRBK::ListedBackup* chosen = Chosen(); chosen && !CloudMode() && chosen->location != request.wstrBackupPath) {
        request.wstrBackupPath = chosen->location;
        if (!request.wstrLinuxBackupPath.empty()) {
            std::string& linuxPath = request.wstrLinuxBackupPath;
            while (linuxPath.size() > 1 && linuxPath.back() == '/') linuxPath.pop_back();
            linuxPath += "/" + chosen->name;
        }
    }
    if (!ServerCanReachFolder()) return false;
    ZRBK::PreflightFindings found;
    // The checks fill found, which the confirmation then names; if a check fails, nothing is
    // asked.
    return PassesChecks(found) && ConfirmRestore(found);
}

void CWizPageRestore::SaveSettings() { SaveFolders(); }

}  // namespace ZRWIZ
