/*
 * Builds the backup page on top of the shared folder page, with the folder rows, a time-stamp
 * check box, an Azure-format check box, a password asked twice and a status row. The constructor
 * restores the time-stamp choice from the settings. In cloud mode it also writes that choice into
 * the run request at once and refreshes the cloud address, and the toggle handler repeats this on
 * every change. validatePage copies the page into the request first, then runs the reachability
 * check, the empty-password question and the preflight checks. SaveSettings writes the folders and
 * the time-stamp choice back for the next run.
 */
#include "wizard/backup_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "wizard/main_window.h"
#include "wizard/message_box.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {

CWizPageBackup::CWizPageBackup(CMainWindow& main)
    : CFolderPage(main, {kValueBkpDir, kValueBkpLinuxDir}, kTextBackupFolder, kTextLinuxBackupFolder) {
    setTitle(WizardText(kTextBackupSettings));
    setSubTitle(WizardText(kTextBackupSettingsHint));
    m_useTs = new QCheckBox(WizardText(kTextUseTimeStamp), this);
    m_useTs->setObjectName("useTimeStamp");
    m_azureFormat = new QCheckBox(WizardText(kTextMigrateToAzure), this);
    m_azureFormat->setObjectName("azureFormat");
    m_password = NewPasswordEdit("password");
    m_confirm = NewPasswordEdit("confirmPassword");

    auto* grid = new QGridLayout(this);
    int row = 0;
    AddFolderRows(grid, row);
    // Empty 6-pixel rows separate the folder block, the two check boxes and the password rows; row
    // is advanced past each spacer.
    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(m_useTs, row++, 0, 1, 3);
    grid->addWidget(m_azureFormat, row++, 0, 1, 3);
    grid->setRowMinimumHeight(row++, 6);
    AddPasswordRow(grid, row, new QLabel(WizardText(kTextPassword), this), m_password);
    AddPasswordRow(grid, row, new QLabel(WizardText(kTextConfirmPassword), this), m_confirm);
    AddStatusRow(grid, row);
    grid->setColumnStretch(1, 1);

    // A database in a cloud service is not migrated from here.
    m_azureFormat->setEnabled(!CloudMode());
    // Any nonzero stored number turns the box on.
    const bool useTs = m_main.Settings().ReadNumber(kValueBkpUseTs) != 0;
    m_useTs->setChecked(useTs);
    // Outside cloud mode the request's bUseTs is left alone until validatePage copies the box.
    if (CloudMode()) {
        m_main.Request().bUseTs = useTs;
        ShowCloudAddress();
    }
    connect(m_useTs, &QCheckBox::toggled, this, &CWizPageBackup::OnUseTimeStamp);
}

void CWizPageBackup::OnUseTimeStamp(bool on) {
    // The cloud address shows at once where the backup will go.
    if (CloudMode() && !m_main.Request().bCertOnly) {
        // A certificate-only cloud run leaves bUseTs and the address untouched here, though
        // validatePage still copies the box.
        m_main.Request().bUseTs = on;
        ShowCloudAddress();
    }
    UpdateButtons();
}

QString CWizPageBackup::PageRulesFail() const {
    // An empty string means the page passes; any difference, including one field left empty, gives
    // the mismatch text.
    return m_password->text() == m_confirm->text() ? QString() : WizardText(kTextPasswordsDiffer);
}

int CWizPageBackup::CloudDestinationText() const { return kTextBackupFolder; }

bool CWizPageBackup::validatePage() {
    ZRBK::RunInput& request = m_main.Request();
    StoreFolderFields();
    request.bUseTs = m_useTs->isChecked();
    // The box counts only for a run that is neither in cloud mode nor certificate-only, whatever
    // it shows; the migration source is cleared on every acceptance.
    request.bAzureFormat = !CloudMode() && !request.bCertOnly && m_azureFormat->isChecked();
    request.wstrMigrationSource.clear();
    // The request is already updated when this refuses, so a refused page still leaves its choices
    // there.
    if (!ServerCanReachFolder()) return false;
    // A backup without a password is protected by a default one that every
    // installation knows: the user confirms that choice.
    if (request.wstrSaveCertPswd.empty() &&
        ShowMessage(this, QMessageBox::Warning, WizardText(kTextEmptyPasswordQuestion), QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) != QMessageBox::Yes)
        return false;
    // A fresh findings set is made for each acceptance, and only the pass or fail result is used.
    ZRBK::PreflightFindings found;
    return PassesChecks(found);
}

void CWizPageBackup::SaveSettings() {
    SaveFolders();
    m_main.Settings().WriteNumber(kValueBkpUseTs, m_useTs->isChecked() ? 1 : 0);
}

}  // namespace ZRWIZ
