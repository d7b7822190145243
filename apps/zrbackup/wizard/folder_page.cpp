/*
 * Builds the part the backup and restore pages share: a read-only folder field filled by a
 * directory picker or, in cloud mode, by the sign-in dialog's address, an optional Linux folder
 * field, and a status line at the foot. Every field change goes through UpdateButtons, which
 * forgets the last refusal, rewrites the status line and makes the wizard ask isComplete again;
 * both read WhyNotNext, so Next and its explanation agree. Subclasses lay out rows with the Add
 * helpers, set m_password, and call StoreFolderFields, ServerCanReachFolder and PassesChecks
 * before a run and SaveFolders when settings are written.
 */
#include "wizard/folder_page.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "wizard/cloud_sign_in.h"
#include "wizard/main_window.h"
#include "wizard/message_box.h"
#include "wizard/wizard_data.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {

CFolderPage::CFolderPage(CMainWindow& main, Remembered remembered, int folderLabel, int linuxLabel)
    : m_main(main), m_remembered(remembered) {
    m_folderLabel = new QLabel(WizardText(folderLabel), this);
    m_folder = new QLineEdit(this);
    m_folder->setObjectName("folder");
    m_folder->setReadOnly(true);
    m_folderLabel->setBuddy(m_folder);
    m_browse = new QPushButton(WizardText(kTextBrowse), this);
    m_browse->setObjectName("browse");
    m_linuxLabel = new QLabel(WizardText(linuxLabel), this);
    m_linuxFolder = new QLineEdit(this);
    m_linuxFolder->setObjectName("linuxFolder");
    m_linuxLabel->setBuddy(m_linuxFolder);
    // The Linux rows show only for a Linux SQL Server, and only then does WhyNotNext ask for the
    // Linux folder.
    m_linuxLabel->setVisible(m_main.Facts().bLinuxSql);
    m_linuxFolder->setVisible(m_main.Facts().bLinuxSql);
    m_status = new QLabel(this);
    m_status->setObjectName("status");
    m_status->setWordWrap(true);
    // Paths and errors name folders others may have named: never markup.
    m_status->setTextFormat(Qt::PlainText);

    // The remembered local folder is read even in cloud mode, where the field shows the cloud
    // address instead, so SaveFolders writes the local folder back unchanged.
    CWizardSettings& settings = m_main.Settings();
    m_savedFolder = settings.ReadString(m_remembered.folder);
    m_linuxFolder->setText(settings.ReadString(m_remembered.linuxFolder));
    if (CloudMode())
        ShowCloudAddress();
    else
        m_folder->setText(m_savedFolder);

    connect(m_browse, &QPushButton::clicked, this, &CFolderPage::OnBrowse);
    connect(m_folder, &QLineEdit::textChanged, this, &CFolderPage::UpdateButtons);
    connect(m_linuxFolder, &QLineEdit::textChanged, this, &CFolderPage::UpdateButtons);
    // currentIdChanged fires for every page, so the lambda filters to this one; PageShown then
    // runs each time the page becomes current, also on the way back from a run.
    connect(&m_main, &QWizard::currentIdChanged, this, [this](int id) {
        if (m_main.page(id) == this) PageShown();
    });
}

// Example: starting at row 0, the label takes row 0, folder and Browse row 1, the Linux label row
// 2 and the Linux field row 3, and row is left at 4 for the caller.
void CFolderPage::AddFolderRows(QGridLayout* grid, int& row) {
    grid->addWidget(m_folderLabel, row++, 0, 1, 3);
    grid->addWidget(m_folder, row, 0, 1, 2);
    grid->addWidget(m_browse, row++, 2);
    grid->addWidget(m_linuxLabel, row++, 0, 1, 3);
    grid->addWidget(m_linuxFolder, row++, 0, 1, 2);
}

void CFolderPage::AddPasswordRow(QGridLayout* grid, int& row, QLabel* label, QLineEdit* edit) {
    label->setBuddy(edit);
    grid->addWidget(label, row, 0);
    grid->addWidget(edit, row++, 1);
}

// The stretch row pushes the status line to the foot of the page; ShowStatus fills it at once
// rather than waiting for a field change.
void CFolderPage::AddStatusRow(QGridLayout* grid, int& row) {
    grid->setRowStretch(row++, 1);
    grid->addWidget(m_status, row++, 0, 1, 3);
    ShowStatus();
}

QLineEdit* CFolderPage::NewPasswordEdit(const char* name) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    edit->setEchoMode(QLineEdit::Password);
    // Typing a password also rechecks Next, so password rules in PageRulesFail are applied as the
    // user types.
    connect(edit, &QLineEdit::textChanged, this, &CFolderPage::UpdateButtons);
    return edit;
}

bool CFolderPage::CloudMode() const { return m_main.Facts().bCloudSql; }

int CFolderPage::nextId() const { return kPageProgress; }

bool CFolderPage::isComplete() const { return WhyNotNext().isEmpty(); }

// The first rule that fails is returned: an empty folder (its message chosen by cloud mode, then
// restore or backup), a missing Linux folder, a cloud run with no storage path unless bUseTs is
// set, and last the page's own rules.
QString CFolderPage::WhyNotNext() const {
    if (m_folder->text().isEmpty())
        return WizardText(CloudMode() ? kTextNeedCloudStorage : m_main.Request().bRestore ? kTextNeedRestoreFolder
                                                                                          : kTextNeedBackupFolder);
    if (m_main.Facts().bLinuxSql && m_linuxFolder->text().isEmpty()) return WizardText(kTextNeedLinuxFolder);
    const ZRBK::RunInput& request = m_main.Request();
    if (request.IsCloudRun() && request.wstrS3StoragePath.empty() && !request.bUseTs)
        return WizardText(kTextNeedCloudFolder);
    return PageRulesFail();
}

void CFolderPage::UpdateButtons() {
    // Any field change drops the previous check failure, so the line goes back to the WhyNotNext
    // text.
    m_refusal.clear();
    ShowStatus();
    emit completeChanged();
}

void CFolderPage::ShowStatus() {
    const bool refused = !m_refusal.isEmpty();
    m_status->setText(refused ? m_refusal : WhyNotNext());
    m_status->setStyleSheet(refused ? "color: #c00000;" : QString());
}

bool CFolderPage::PassesChecks(ZRBK::PreflightFindings& found) {
    m_refusal.clear();
    m_status->setStyleSheet(QString());
    // CheckBeforeRun waits in a nested event loop, so this text is drawn while the checks run.
    m_status->setText(WizardText(kTextChecking));
    const auto failure = m_main.CheckBeforeRun(found);
    // A failure becomes the refusal, shown in red by ShowStatus until a field changes; true comes
    // back only when there was no failure.
    if (failure) m_refusal = WizardText(kTextCheckFailed).arg(ErrorText(*failure));
    ShowStatus();
    return !failure;
}

void CFolderPage::ShowCloudAddress() {
    const ZRBK::RunInput& request = m_main.Request();
    const QString name = QString::fromStdString(request.wstrS3StorageName);
    const QString address = CloudAddress(request.cloudType, name, QString::fromStdString(request.wstrS3StoragePath),
                                         request.bUseTs);
    // An empty address with a storage name means CloudAddress did not know the cloud type; with no
    // name the field stays empty and WhyNotNext asks for cloud storage.
    m_folder->setText(address.isEmpty() && !name.isEmpty() ? WizardText(kTextUnknownCloudType) : address);
}

void CFolderPage::OnBrowse() {
    if (CloudMode()) {
        CWizPageS3SignIn dialog(m_main, CloudDestinationText(), this);
        // The dialog's result is not used: the address and Next are refreshed after OK or Cancel
        // alike, from whatever the request now holds.
        dialog.exec();
        ShowCloudAddress();
        UpdateButtons();
        return;
    }
    const QString start = m_folder->text().isEmpty() ? DefaultLocalBackupFolder() : m_folder->text();
    const QString chosen = QFileDialog::getExistingDirectory(this, WizardText(kTextChooseFolder), start);
    // A cancelled picker returns an empty string, which leaves the field as it was.
    if (!chosen.isEmpty()) m_folder->setText(chosen);
}

// In cloud mode the field holds an address, not a folder, so the saved local folder is kept.
QString CFolderPage::LocalFolder() const { return CloudMode() ? m_savedFolder : m_folder->text(); }

void CFolderPage::StoreFolderFields() {
    ZRBK::RunInput& request = m_main.Request();
    // With cloud storage the run's folder is a local working folder of the driver's.
    request.wstrBackupPath = CloudMode() ? std::string() : m_folder->text().toStdString();
    request.wstrLinuxBackupPath = m_main.Facts().bLinuxSql ? m_linuxFolder->text().toStdString() : std::string();
    // m_password must have been set by the subclass before this runs.
    request.wstrSaveCertPswd = SecureFromText(m_password->text());
}

bool CFolderPage::ServerCanReachFolder() {
    const ZRBK::RunInput& request = m_main.Request();
    // Reads the folder from the run request, so it sees what StoreFolderFields stored last; only a
    // remote server with a local, non-UNC folder is refused.
    if (request.bCertOnly || request.IsCloudRun() || !m_main.Facts().bRemoteSql || IsUncPath(request.wstrBackupPath))
        return true;
    ShowMessage(this, QMessageBox::Warning, WizardText(kTextRemoteServer));
    return false;
}

void CFolderPage::SaveFolders() {
    CWizardSettings& settings = m_main.Settings();
    settings.WriteString(m_remembered.folder, LocalFolder());
    settings.WriteString(m_remembered.linuxFolder, m_linuxFolder->text());
}

}  // namespace ZRWIZ
