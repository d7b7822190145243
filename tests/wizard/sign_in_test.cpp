// The cloud sign-in dialog: the saved-secret placeholder, the resource-name
// check, the credential test before anything is accepted, and the secrets
// remembered only in their protected forms.
#include <QFile>
#include <QPushButton>

#include "prss/storage.h"
#include "std/error.h"
#include "support/cloud_peers.h"
#include "wizard/cloud_sign_in.h"
#include "wizard/wizard_texts.h"
#include "wizard_fixture.h"

namespace {

using zrtest::AnswerBoxes;
using ZRWIZ::CWizPageS3SignIn;
using ZRWIZ::CloudCredentials;

// The server facts pick the provider the dialog serves. With kAzure the storage key and resource
// name fields are present, and with kAmazon they are hidden, which the third test checks.
const ZRWIZ::ServerFacts kAmazon{.bCloudSql = true, .cloudType = ZRBK::kCloudAmazonS3, .bRemoteSql = true};
const ZRWIZ::ServerFacts kAzure{.bCloudSql = true, .cloudType = ZRBK::kCloudAzure, .bRemoteSql = true};
// Forty carriage returns are what the dialog puts in a secret field when a secret is already
// saved. Real text is compared against it.
const QString kPlaceholder(40, QChar(u'\r'));

class SignIn : public zrtest::WizardTest {
protected:
    // A check that records what it was given and refuses when told to.
    ZRWIZ::CloudCredentialCheck Recorder() {
        // The check captures this, so the fixture must outlive every wizard built with it. Each
        // call appends the credentials it got to m_checked. A non-empty m_refusal is thrown as an
        // error, and the dialog shows that error as a message box.
        return [this](const CloudCredentials& credentials) {
            m_checked.push_back(credentials);
            if (!m_refusal.empty()) ZRSTD::ThrowGeneral(m_refusal);
        };
    }
    // Must run before MakeWizard so the dialog loads these values. Both secrets go through
    // ProtectSecretHex, the form the dialog reads back.
    void SaveCredentials(const char* secret, const char* storageKey) {
        ZRWIZ::CWizardSettings saved(SettingsFile());
        saved.WriteString(ZRWIZ::kValueS3Name, "bucket");
        saved.WriteString(ZRWIZ::kValueS3Path, "fd");
        saved.WriteString(ZRWIZ::kValueS3Login, "AKIAEXAMPLE");
        saved.WriteString(ZRWIZ::kValueS3Key, QString::fromStdString(ZRWIZ::ProtectSecretHex(secret)));
        saved.WriteString(ZRWIZ::kValueS3StorKey, QString::fromStdString(ZRWIZ::ProtectSecretHex(storageKey)));
        saved.Flush();
    }
    // Looks up the field by object name. A missing field records a test failure, and the pointer
    // is returned as found.
    static QLineEdit* DialogEdit(CWizPageS3SignIn& dialog, const char* name) {
        auto* edit = dialog.findChild<QLineEdit*>(name);
        EXPECT_NE(edit, nullptr) << name;
        return edit;
    }
    static QPushButton* DialogButton(CWizPageS3SignIn& dialog, const char* name) {
        auto* button = dialog.findChild<QPushButton*>(name);
        EXPECT_NE(button, nullptr) << name;
        return button;
    }
    // Presses OK and answers any message box; returns the boxes' texts.
    static std::vector<std::string> PressOk(CWizPageS3SignIn& dialog) {
        // accept() runs the dialog's checks. Each box is answered Ok, so an empty list means OK
        // went through with no message.
        std::vector<std::string> texts;
        for (const auto& box : AnswerBoxes([&] { dialog.accept(); }, {QMessageBox::Ok}))
            texts.push_back(box.text.toStdString());
        return texts;
    }

    // Every set of credentials handed to the check, in call order. An empty m_refusal makes the
    // check accept.
    std::vector<CloudCredentials> m_checked;
    std::string m_refusal;
};

TEST_F(SignIn, SavedSecretsStayBehindAPlaceholderUntilTypedOver) {
    SaveCredentials("old secret", "old storage key");
    auto wizard = MakeWizard(kAzure, {}, Recorder());
    CWizPageS3SignIn dialog(*wizard, ZRWIZ::kTextBackupFolder, wizard.get());
    dialog.show();
    QLineEdit* secret = DialogEdit(dialog, "secret");
    QLineEdit* storageKey = DialogEdit(dialog, "storageKey");
    EXPECT_EQ(secret->text(), kPlaceholder);
    EXPECT_EQ(storageKey->text(), kPlaceholder);
    EXPECT_FALSE(DialogButton(dialog, "showSecret")->isEnabled());
    EXPECT_FALSE(DialogButton(dialog, "showStorageKey")->isEnabled());
    EXPECT_EQ(DialogEdit(dialog, "preview")->text(), "https://bucket.blob.core.windows.net/occ-backup/fd");
    zrtest::Snap(&dialog, "11-sign-in-azure");

    // Typing into the placeholder keeps only what was typed.
    secret->setFocus();
    // end(false) moves the cursor to the end without selecting. The text then reads "new" and not
    // the placeholder plus "new", so typing drops the placeholder entirely.
    secret->end(false);
    QTest::keyClicks(secret, "new");
    EXPECT_EQ(secret->text(), "new");
    EXPECT_TRUE(DialogButton(dialog, "showSecret")->isEnabled());

    // Held down, Show reveals the typed secret; released, it hides it again.
    QPushButton* show = DialogButton(dialog, "showSecret");
    // The reveal lasts only while the button is held: pressed it shows plain text, and released it
    // masks the text again.
    QTest::mousePress(show, Qt::LeftButton);
    EXPECT_EQ(secret->echoMode(), QLineEdit::Normal);
    QTest::mouseRelease(show, Qt::LeftButton);
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);

    // The check gets the secret only in its protected form, which unprotects to the typed "new".
    // The storage key field was never typed into, so the saved key passes through.
    EXPECT_TRUE(PressOk(dialog).empty());
    ASSERT_EQ(m_checked.size(), 1u);
    EXPECT_EQ(ZRWIZ::UnprotectSecretHex(m_checked[0].protectedHexSecret), "new");
    EXPECT_EQ(m_checked[0].storageKey, "old storage key") << "the untouched placeholder keeps the saved key";
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(SignIn, ResourceNameMayHoldOnlyLowerCaseLettersDigitsAndDashes) {
    // The empty name counts as valid. Capitals, a space, an underscore and a non-ASCII letter each
    // fail.
    for (const char* good : {"", "fleetdesk-backup-01", "abc"}) EXPECT_TRUE(ZRWIZ::IsValidResourceName(good)) << good;
    for (const char* bad : {"Fleetdesk", "fleet desk", "fleet_desk", "flëet"})
        EXPECT_FALSE(ZRWIZ::IsValidResourceName(QString::fromUtf8(bad))) << bad;

    auto wizard = MakeWizard(kAzure, {}, Recorder());
    CWizPageS3SignIn dialog(*wizard, ZRWIZ::kTextBackupFolder, wizard.get());
    dialog.show();
    // This name fails on both its capitals and its underscore. The name check runs before the
    // credential test, so m_checked must stay empty.
    DialogEdit(dialog, "resourceName")->setText("Fleet_Desk");
    EXPECT_EQ(PressOk(dialog),
              std::vector<std::string>{"Resource name can contain only lowercase letter, numbers and '-'."});
    EXPECT_TRUE(m_checked.empty()) << "nothing is tested with a bad name";
    EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST_F(SignIn, CredentialsAreTestedBeforeTheyAreTakenAndSavedProtected) {
    auto wizard = MakeWizard(kAmazon, {}, Recorder());
    CWizPageS3SignIn dialog(*wizard, ZRWIZ::kTextBackupFolder, wizard.get());
    dialog.show();
    // Amazon S3 has no Azure fields.
    EXPECT_FALSE(DialogEdit(dialog, "storageKey")->isVisible());
    EXPECT_FALSE(DialogEdit(dialog, "resourceName")->isVisible());
    DialogEdit(dialog, "storageName")->setText("fd-backups");
    DialogEdit(dialog, "cloudFolder")->setText("server1");
    DialogEdit(dialog, "login")->setText("AKIAEXAMPLE");
    DialogEdit(dialog, "secret")->setText(QString::fromUtf8("s3 secret \xC3\xA4"));
    EXPECT_EQ(DialogEdit(dialog, "preview")->text(), "https://fd-backups.s3.amazonaws.com/occ-backup/server1");
    zrtest::Snap(&dialog, "10-sign-in-amazon");

    // A refused check leaves the dialog open and changes nothing. The request keeps no storage
    // name and no settings file is created, so saving happens only after a test passes.
    m_refusal = "The access key is not valid.";
    EXPECT_EQ(PressOk(dialog), std::vector<std::string>{m_refusal});
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(wizard->Request().wstrS3StorageName.empty()) << "refused credentials are not taken";
    EXPECT_FALSE(QFile::exists(SettingsFile()));

    // With the refusal cleared, pressing OK on the same dialog again is accepted. The request then
    // holds the typed values.
    m_refusal.clear();
    EXPECT_TRUE(PressOk(dialog).empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const ZRBK::RunInput& request = wizard->Request();
    EXPECT_EQ(request.wstrS3StorageName, "fd-backups");
    EXPECT_EQ(request.wstrS3StoragePath, "server1");
    EXPECT_EQ(ZRWIZ::UnprotectSecretHex(request.wstrS3StorageProtectedHexPass), "s3 secret \xC3\xA4");

    QFile file(SettingsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    // The raw file bytes must not contain the plain secret. Reading it back through the settings
    // class and unprotecting it gives the typed text.
    EXPECT_FALSE(saved.contains("s3 secret")) << "the secret is stored only protected";
    ZRWIZ::CWizardSettings settings(SettingsFile());
    EXPECT_EQ(ZRWIZ::UnprotectSecretHex(settings.ReadString(ZRWIZ::kValueS3Key).toStdString()), "s3 secret \xC3\xA4");
    EXPECT_EQ(settings.ReadString(ZRWIZ::kValueS3Login), "AKIAEXAMPLE");
}

// Runs against a local S3 peer. The settings storage entry points the endpoint at the peer's
// loopback port with path-style addressing, so the dialog's check really talks to it.
TEST_F(SignIn, CredentialsAreTriedOnTheStorageBeforeTheyAreAccepted) {
    ZR_REQUIRE_CLOUD_PEERS();
    zrtest::CloudPeer peer("s3", "fd-backups");
    ASSERT_TRUE(peer.Started());
    ZRPAR::Params values;
    values.Replace("S3Endpoint", "http://127.0.0.1:" + std::to_string(peer.Port()));
    values.Replace("S3AddressingStyle", "path");
    ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
        ->Replace("1093", "1.0.0.0", "CloudStorage", values);

    // Built without Recorder, so the wizard's own credential check is the one that contacts the
    // peer.
    auto wizard = MakeWizard(kAmazon);
    CWizPageS3SignIn dialog(*wizard, ZRWIZ::kTextBackupFolder, wizard.get());
    dialog.show();
    DialogEdit(dialog, "secret")->setText("any secret");
    // The local peer knows one access key id and checks no signature.
    const struct {
        const char* storage;
        const char* login;
        const char* shown;  // the beginning of the message, empty: accepted
    } tries[] = {
        {"fd-backups", "NOSUCHKEYID", "The cloud storage refused the credentials (HTTP 403"},
        {"no-such-bucket", "S3RVER", "The cloud storage 'no-such-bucket' does not exist"},
        {"fd-backups", "S3RVER", ""},
    };
    // Tries three inputs on one open dialog. A wrong key id gets a 403 refusal, a missing bucket
    // gets a "does not exist" message, and the known pair is accepted.
    for (const auto& t : tries) {
        SCOPED_TRACE(t.storage + std::string(" ") + t.login);
        DialogEdit(dialog, "storageName")->setText(t.storage);
        DialogEdit(dialog, "login")->setText(t.login);
        const auto shown = PressOk(dialog);
        // An empty expected text means accepted. Otherwise rfind with position 0 returns 0 only
        // when the message begins with that text.
        if (*t.shown) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].rfind(t.shown, 0), 0u) << shown[0];
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        } else {
            EXPECT_TRUE(shown.empty());
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
    }
    // Only the last, accepted try reaches the request, so its storage name is the one kept.
    EXPECT_EQ(wizard->Request().wstrS3StorageName, "fd-backups");
}

// The saved storage key is not something ProtectSecretHex produced, so it cannot be unprotected
// when the dialog loads it.
TEST_F(SignIn, DamagedSavedKeyIsReported) {
    {
        ZRWIZ::CWizardSettings saved(SettingsFile());
        saved.WriteString(ZRWIZ::kValueS3Name, "bucket");
        saved.WriteString(ZRWIZ::kValueS3StorKey, "00FF00FF");
        saved.Flush();
    }
    auto wizard = MakeWizard(kAzure);
    // The report appears while the dialog is being constructed, before it is shown. Constructing
    // it inside AnswerBoxes is enough to catch the box.
    std::vector<zrtest::SeenBox> boxes = AnswerBoxes(
        [&] { CWizPageS3SignIn dialog(*wizard, ZRWIZ::kTextRestoreFolder, wizard.get()); }, {QMessageBox::Ok});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(), "An error occurred while loading saved cloud credentials");
}

}  // namespace
