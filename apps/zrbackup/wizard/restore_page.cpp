#include "wizard/restore_page.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "wizard/main_window.h"
#include "wizard/wizard_data.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {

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

    auto* grid = new QGridLayout(this);
    int row = 0;
    AddFolderRows(grid, row);
    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(m_migrate, row++, 0, 1, 3);
    grid->addWidget(m_localBackup, row, 0, 1, 2);
    grid->addWidget(m_browseLocal, row++, 2);
    grid->setRowMinimumHeight(row++, 6);
    AddPasswordRow(grid, row, new QLabel(WizardText(kTextPassword), this), m_password);
    grid->setRowStretch(row, 1);
    grid->setColumnStretch(1, 1);

    // Moving a local backup into the cloud is offered only where backups go to the cloud.
    for (QWidget* widget : {static_cast<QWidget*>(m_migrate), static_cast<QWidget*>(m_localBackup),
                            static_cast<QWidget*>(m_browseLocal)})
        widget->setVisible(CloudMode());
    OnWantMigrate(false);

    connect(m_migrate, &QCheckBox::toggled, this, &CWizPageRestore::OnWantMigrate);
    connect(m_localBackup, &QLineEdit::textChanged, this, &CWizPageRestore::UpdateButtons);
    connect(m_browseLocal, &QPushButton::clicked, this, &CWizPageRestore::OnBrowseLocal);
}

bool CWizPageRestore::Migrating() const { return CloudMode() && m_migrate->isChecked(); }

void CWizPageRestore::OnWantMigrate(bool on) {
    m_localBackup->setEnabled(on);
    m_browseLocal->setEnabled(on);
    m_folderLabel->setText(WizardText(on ? kTextMigrationFolder : kTextRestoreFolder));
    UpdateButtons();
}

void CWizPageRestore::OnBrowseLocal() {
    const QString start = m_localBackup->text().isEmpty() ? DefaultLocalBackupFolder() : m_localBackup->text();
    const QString chosen = QFileDialog::getExistingDirectory(this, WizardText(kTextChooseLocalBackup), start);
    if (!chosen.isEmpty()) m_localBackup->setText(chosen);
}

bool CWizPageRestore::PageRulesHold() const { return !m_migrate->isChecked() || !m_localBackup->text().isEmpty(); }

int CWizPageRestore::CloudDestinationText() const {
    return m_migrate->isChecked() ? kTextMigrationFolder : kTextRestoreFolder;
}

bool CWizPageRestore::validatePage() {
    StoreFolderFields();
    ZRBK::RunRequest& request = m_main.Request();
    request.wstrMigrationSource = Migrating() ? m_localBackup->text().toStdString() : std::string();
    request.bAzureFormat = false;
    return ServerCanReachFolder();
}

void CWizPageRestore::SaveSettings() { SaveFolders(); }

}  // namespace ZRWIZ
