/*
 * Runs the cloud sign-in dialog. It fills its edits from the saved settings and keeps a read-only
 * preview of the cloud address in step with the fields. On OK it tests the credentials through the
 * main window's check, then stores them in the run request and the settings. A saved secret never
 * comes back as text: a placeholder of carriage returns fills its edit and its show button is
 * disabled. That disabled state is what tells accept and the edit handler that the saved value is
 * still in force. Azure adds a storage key and three resource fields, which stay hidden for Amazon
 * S3.
 */
#include "common/module.h"
#include "wizard/cloud_sign_in.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>

#include "std/trace.h"
#include "wizard/help.h"
#include "wizard/main_window.h"
#include "wizard/message_box.h"
#include "wizard/wizard_data.h"
#include "wizard/wizard_settings.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {
namespace {

// Stands in a password edit for a secret that is stored: the secret itself
// never enters the window.
const QString kSavedSecretPlaceholder(40, QChar(u'\r'));

QLineEdit* NewEdit(const char* name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    return edit;
}

}  // namespace

// The edit shows its text in clear only while the button is held, since press switches it to
// Normal echo and release back to Password; the edit is the context object, so both connections go
// when it is destroyed.
CPressedButton::CPressedButton(const QString& text, QLineEdit* edit, QWidget* parent) : QPushButton(text, parent) {
    // Held down with the mouse or the space bar.
    connect(this, &QPushButton::pressed, edit, [edit] { edit->setEchoMode(QLineEdit::Normal); });
    connect(this, &QPushButton::released, edit, [edit] { edit->setEchoMode(QLineEdit::Password); });
}

// The access secret stays in its protected hexadecimal form, while the Azure storage key is
// unprotected here into a SecureString. Any exception propagates, and fields already assigned keep
// their new values. A non-Azure request stops after the four common fields, so its Azure fields
// keep their values.
void LoadSavedCloudValues(const CWizardSettings& settings, ZRBK::RunInput& request) {
    request.wstrS3StorageName = settings.ReadString(kValueS3Name).toStdString();
    request.wstrS3StoragePath = settings.ReadString(kValueS3Path).toStdString();
    request.wstrS3StorageLogin = settings.ReadString(kValueS3Login).toStdString();
    request.wstrS3StorageProtectedHexPass = ZRSTD::SecureString(settings.ReadString(kValueS3Key).toStdString());
    if (request.cloudType != ZRBK::kCloudAzure) return;
    const std::string storageKey = settings.ReadString(kValueS3StorKey).toStdString();
    // An empty saved key gives an empty SecureString rather than passing empty text to
    // UnprotectSecretHex.
    request.wstrS3StorageStorKey = storageKey.empty() ? ZRSTD::SecureString() : UnprotectSecretHex(storageKey);
    request.wstrS3ResName = settings.ReadString(kValueS3ResName).toStdString();
    request.wstrS3ResGroup = settings.ReadString(kValueS3ResGroup).toStdString();
    request.wstrS3AppID = settings.ReadString(kValueS3AppId).toStdString();
}

// Accepts only lowercase ASCII letters, digits and hyphens; an empty name passes because the loop
// has nothing to reject, and "Rg-1" fails on its first character.
bool IsValidResourceName(const QString& name) {
    static const QString kAllowed = "qwertyuiopasdfghjklzxcvbnm0123456789-";
    for (QChar c : name)
        if (!kAllowed.contains(c)) return false;
    return true;
}

CWizPageS3SignIn::CWizPageS3SignIn(CMainWindow& main, int destinationText, QWidget* parent)
    : QDialog(parent), m_main(main) {
    ZRSTD::Measure measure(ZRBK::kModule, "CWizPageS3SignIn::OnInitDialog");
    setWindowTitle(WizardText(kTextSignInTitle));
    setObjectName("signIn");
    // The labels and row visibility are fixed from the cloud type as it stands now.
    const bool azure = Azure();

    m_preview = NewEdit("preview", this);
    m_preview->setReadOnly(true);
    m_name = NewEdit("storageName", this);
    m_folder = NewEdit("cloudFolder", this);
    m_login = NewEdit("login", this);
    m_secret = NewEdit("secret", this);
    m_secret->setEchoMode(QLineEdit::Password);
    m_showSecret = new CPressedButton(WizardText(kTextShow), m_secret, this);
    m_showSecret->setObjectName("showSecret");
    m_storageKey = NewEdit("storageKey", this);
    m_storageKey->setEchoMode(QLineEdit::Password);
    m_showStorageKey = new CPressedButton(WizardText(kTextShow), m_storageKey, this);
    m_showStorageKey->setObjectName("showStorageKey");
    m_resName = NewEdit("resourceName", this);
    m_resGroup = NewEdit("resourceGroup", this);
    m_appId = NewEdit("applicationId", this);

    auto* grid = new QGridLayout(this);
    int row = 0;
    grid->addWidget(new QLabel(WizardText(destinationText), this), row++, 0, 1, 3);
    grid->addWidget(m_preview, row++, 0, 1, 3);
    grid->setRowMinimumHeight(row++, 6);
    // A row of a label, an edit and an optional button; Azure-only rows are
    // left out for Amazon S3.
    auto addRow = [&](int text, QLineEdit* edit, QPushButton* button, bool shown) {
        auto* label = new QLabel(WizardText(text), this);
        label->setBuddy(edit);
        grid->addWidget(label, row, 0);
        // Without a button the edit spans columns 1 and 2.
        grid->addWidget(edit, row, 1, 1, button ? 1 : 2);
        if (button) grid->addWidget(button, row, 2);
        // Label, edit and button are shown or hidden together; the null button of a row without
        // one is skipped.
        for (QWidget* widget : {static_cast<QWidget*>(label), static_cast<QWidget*>(edit), static_cast<QWidget*>(button)})
            if (widget) widget->setVisible(shown);
        ++row;
    };
    addRow(azure ? kTextAzureStorageName : kTextAmazonStorageName, m_name, nullptr, true);
    addRow(kTextCloudFolder, m_folder, nullptr, true);
    addRow(azure ? kTextAzureSubscription : kTextAccessKeyId, m_login, nullptr, true);
    addRow(azure ? kTextAzurePassword : kTextSecretKey, m_secret, m_showSecret, true);
    // The storage-key and resource rows are built for S3 too, only hidden, so these members are
    // never null.
    addRow(kTextStorageKey, m_storageKey, m_showStorageKey, azure);
    addRow(kTextResourceName, m_resName, nullptr, azure);
    addRow(kTextResourceGroup, m_resGroup, nullptr, azure);
    addRow(kTextApplicationId, m_appId, nullptr, azure);
    grid->setRowStretch(row++, 1);
    grid->setColumnStretch(1, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(WizardText(kTextOk));
    buttons->button(QDialogButtonBox::Cancel)->setText(WizardText(kTextCancel));
    grid->addWidget(buttons, row, 0, 1, 3);
    connect(buttons, &QDialogButtonBox::accepted, this, &CWizPageS3SignIn::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CWizPageS3SignIn::reject);
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    // The platform's help key opens the sign-in help topic.
    connect(help, &QShortcut::activated, this, [this] { OpenHelp(this, kHelpSignIn, m_main.Settings()); });
    // Wide enough that a saved secret's placeholder shows whole.
    setMinimumWidth(680);

    // The fields are filled before the change signals are connected, so loading does not refresh
    // the preview once per field; LoadSavedPath refreshes it once itself.
    LoadSavedPath();

    // Only the two secret edits stay out of this list.
    for (QLineEdit* edit : {m_name, m_folder, m_login, m_resName, m_resGroup, m_appId})
        connect(edit, &QLineEdit::textChanged, this, &CWizPageS3SignIn::UpdatePreview);
    // textEdited fires for user edits only, not for setText, so neither the placeholder set while
    // loading nor the setText in OnSecretEdited re-enters the handler.
    connect(m_secret, &QLineEdit::textEdited, this, [this] { OnSecretEdited(m_secret, m_showSecret); });
    connect(m_storageKey, &QLineEdit::textEdited, this, [this] { OnSecretEdited(m_storageKey, m_showStorageKey); });
}

bool CWizPageS3SignIn::Azure() const { return m_main.Request().cloudType == ZRBK::kCloudAzure; }

void CWizPageS3SignIn::LoadSavedPath() {
    ZRSTD::Measure measure(ZRBK::kModule, "CWizPageS3SignIn::LoadSavedPath");
    ZRBK::RunInput& request = m_main.Request();
    bool loaded = true;
    try {
        LoadSavedCloudValues(m_main.Settings(), request);
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "CWizPageS3SignIn::LoadSavedPath");
        loaded = false;
    }
    m_name->setText(QString::fromStdString(request.wstrS3StorageName));
    // A time-stamped backup names its own folder.
    m_folder->setReadOnly(request.bUseTs);
    // With a time stamp the folder edit shows the generated name instead of the saved path, and
    // accept then leaves wstrS3StoragePath as it is.
    m_folder->setText(request.bUseTs ? TimeStampedCloudFolder() : QString::fromStdString(request.wstrS3StoragePath));
    m_login->setText(QString::fromStdString(request.wstrS3StorageLogin));
    m_resName->setText(QString::fromStdString(request.wstrS3ResName));
    m_resGroup->setText(QString::fromStdString(request.wstrS3ResGroup));
    m_appId->setText(QString::fromStdString(request.wstrS3AppID));
    // Only the presence of a saved value is shown: the 40-character placeholder goes in, and the
    // disabled show button marks that the saved key is in force.
    if (!request.wstrS3StorageStorKey.empty()) {
        m_storageKey->setText(kSavedSecretPlaceholder);
        m_showStorageKey->setEnabled(false);
    }
    if (!request.wstrS3StorageProtectedHexPass.empty()) {
        m_secret->setText(kSavedSecretPlaceholder);
        m_showSecret->setEnabled(false);
    }
    UpdatePreview();
    // The load error is shown only when the request holds a storage name.
    if (!loaded && !request.wstrS3StorageName.empty()) ShowError(parentWidget(), WizardText(kTextLoadCredentialsFailed));
}

void CWizPageS3SignIn::UpdatePreview() {
    // Only the name and folder edits and the time-stamp choice shape the address.
    m_preview->setText(CloudAddress(m_main.Request().cloudType, m_name->text(), m_folder->text(), m_main.Request().bUseTs));
}

void CWizPageS3SignIn::OnSecretEdited(QLineEdit* edit, QPushButton* show) {
    // A disabled show button means the edit still holds the placeholder.
    if (!show->isEnabled()) {
        // The first change replaces the saved secret: what was typed stays.
        QString typed = edit->text();
        // The user's keystroke went into the placeholder, so removing every carriage return leaves
        // only what was typed: typing "a" at the end gives 40 returns plus "a", reduced to "a",
        // while one backspace leaves 39 returns and so an empty edit.
        typed.remove(QChar(u'\r'));
        show->setEnabled(true);
        edit->setText(typed);
        edit->setCursorPosition(typed.size());
    }
    UpdatePreview();
}

void CWizPageS3SignIn::accept() {
    ZRSTD::Measure measure(ZRBK::kModule, "CWizPageS3SignIn::OnOK");
    ZRBK::RunInput& request = m_main.Request();
    const bool azure = Azure();
    // This runs before any request to the service; an empty resource name passes.
    if (azure && !IsValidResourceName(m_resName->text())) {
        ShowError(this, WizardText(kTextBadResourceName));
        return;
    }
    CloudCredentials credentials;
    credentials.cloudType = request.cloudType;
    credentials.bRestore = request.bRestore;
    credentials.storageName = m_name->text().toStdString();
    credentials.login = m_login->text().toStdString();
    if (azure) {
        // With the show button disabled the edit holds only the placeholder, so the saved key from
        // the request is reused.
        credentials.storageKey =
            m_showStorageKey->isEnabled() ? SecureFromText(m_storageKey->text()) : request.wstrS3StorageStorKey;
        credentials.resGroup = m_resGroup->text().toStdString();
        credentials.resName = m_resName->text().toStdString();
        credentials.appId = m_appId->text().toStdString();
    }
    try {
        // A typed secret is protected here, so the check and the request see only its protected
        // hex form, while a saved one is reused as it is; because this is inside the try, a
        // protection failure is reported like a failed check.
        credentials.protectedHexSecret = m_showSecret->isEnabled() ? ProtectSecretHex(SecureFromText(m_secret->text()))
                                                                   : std::string(request.wstrS3StorageProtectedHexPass.c_str());
        // Any exception leaves the request's sign-in fields untouched and the dialog open.
        m_main.CloudCheck()(credentials);
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(4, err, ZRBK::kModule, "CWizPageS3SignIn::OnOK");
        // An error with no localised text falls back to the generic fatal-error text.
        const std::string text = ZRSTD::LocFormatErrorString(err);
        ShowError(this, text.empty() ? WizardText(kTextUnknownFatalError) : QString::fromStdString(text));
        return;
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, ZRBK::kModule, "CWizPageS3SignIn::OnOK");
        ShowError(this, WizardText(kTextSaveCredentialsFailed));
        return;
    }

    request.wstrS3StorageName = credentials.storageName;
    // With a time stamp the generated folder name is never stored as the path.
    if (!request.bUseTs) request.wstrS3StoragePath = m_folder->text().toStdString();
    request.wstrS3StorageLogin = credentials.login;
    request.wstrS3StorageProtectedHexPass = ZRSTD::SecureString(credentials.protectedHexSecret);
    // For S3 these Azure values come from a default CloudCredentials, so the request's Azure
    // fields are cleared.
    request.wstrS3StorageStorKey = credentials.storageKey;
    request.wstrS3ResName = credentials.resName;
    request.wstrS3ResGroup = credentials.resGroup;
    request.wstrS3AppID = credentials.appId;
    // If writing the settings fails, the request keeps the new values but the dialog stays open.
    if (Save(request)) QDialog::accept();
}

bool CWizPageS3SignIn::Save(const ZRBK::RunInput& request) {
    try {
        CWizardSettings& settings = m_main.Settings();
        // The storage key is protected again for storage, and an empty key is written as empty
        // text.
        const std::string storageKey =
            request.wstrS3StorageStorKey.empty() ? std::string() : ProtectSecretHex(request.wstrS3StorageStorKey);
        settings.WriteString(kValueS3Name, QString::fromStdString(request.wstrS3StorageName));
        settings.WriteString(kValueS3Path, QString::fromStdString(request.wstrS3StoragePath));
        settings.WriteString(kValueS3Login, QString::fromStdString(request.wstrS3StorageLogin));
        // The access secret is already in protected hex form, so it is written as it is.
        settings.WriteString(kValueS3Key, QString::fromUtf8(request.wstrS3StorageProtectedHexPass.c_str()));
        settings.WriteString(kValueS3StorKey, QString::fromStdString(storageKey));
        settings.WriteString(kValueS3ResName, QString::fromStdString(request.wstrS3ResName));
        settings.WriteString(kValueS3ResGroup, QString::fromStdString(request.wstrS3ResGroup));
        settings.WriteString(kValueS3AppId, QString::fromStdString(request.wstrS3AppID));
        // An exception from protecting, writing or flushing skips the rest, and values written
        // before it are not undone here.
        settings.Flush();
        return true;
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "CWizPageS3SignIn::Save");
        ShowError(this, WizardText(kTextSaveCredentialsFailed));
        return false;
    }
}

}  // namespace ZRWIZ
