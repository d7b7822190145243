// The cloud sign-in dialog: storage name, folder and credentials of Amazon S3
// or Azure Blob Storage, a preview of the resulting address, the credentials
// tested before they are accepted, and remembered with the secrets protected.
#pragma once

#include <QDialog>
#include <QPushButton>

#include "request/run_request.h"

class QLabel;
class QLineEdit;

namespace ZRWIZ {

class CMainWindow;
class CWizardSettings;

// A Show button linked to a password edit: the secret is readable only
// while the button is held down.
class CPressedButton : public QPushButton {
    Q_OBJECT
public:
    CPressedButton(const QString& text, QLineEdit* edit, QWidget* parent);
};

// Reads the remembered cloud values into the request (the Azure storage
// key opened from its protected form only for Azure). A damaged protected
// value raises the suite's error; missing values stay empty.
void LoadSavedCloudValues(const CWizardSettings& settings, ZRBK::RunInput& request);

// True when a resource name holds only lower-case letters, digits and "-"
// (an empty name passes).
bool IsValidResourceName(const QString& name);

class CWizPageS3SignIn : public QDialog {
    Q_OBJECT
public:
    // `destinationText`: what the storage is for, shown on the top line.
    CWizPageS3SignIn(CMainWindow& main, int destinationText, QWidget* parent);

    // Tests the credentials, takes them into the run request and remembers
    // them; on any failure says why and stays open.
    void accept() override;

private:
    void LoadSavedPath();
    void UpdatePreview();
    void OnSecretEdited(QLineEdit* edit, QPushButton* show);
    bool Azure() const;
    bool Save(const ZRBK::RunInput& request);

    CMainWindow& m_main;
    QLineEdit* m_preview;
    QLineEdit* m_name;
    QLineEdit* m_folder;
    QLineEdit* m_login;
    QLineEdit* m_secret;
    CPressedButton* m_showSecret;
    QLineEdit* m_storageKey;
    CPressedButton* m_showStorageKey;
    QLineEdit* m_resName;
    QLineEdit* m_resGroup;
    QLineEdit* m_appId;
};

}  // namespace ZRWIZ
