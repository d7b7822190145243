// What the backup and the restore page share: the folder (or, when the
// database lives in a cloud service, the cloud storage chosen through the
// sign-in dialog), the folder as a SQL Server on another Linux computer sees
// it, the password, the rules for Next (and a line that says why Next is
// not offered), the remote-server check and the checks before a run.
#pragma once

#include <QWizardPage>

#include "driver/preflight.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ZRWIZ {

class CMainWindow;

class CFolderPage : public QWizardPage {
    Q_OBJECT
public:
    // Next is offered only when every rule holds.
    bool isComplete() const override;
    // Why Next is not offered; empty when it is.
    QString WhyNotNext() const;

    int nextId() const override;
    // Writes the page's remembered values (as the wizard closes).
    virtual void SaveSettings() = 0;

protected:
    struct Remembered {
        const char* folder;       // value name of the folder
        const char* linuxFolder;  // value name of the Linux folder
    };
    CFolderPage(CMainWindow& main, Remembered remembered, int folderLabel, int linuxLabel);

    // Adds the folder rows and a password row to the page's grid (three columns).
    void AddFolderRows(QGridLayout* grid, int& row);
    static void AddPasswordRow(QGridLayout* grid, int& row, QLabel* label, QLineEdit* edit);
    // The line under the fields, at the foot of the page.
    void AddStatusRow(QGridLayout* grid, int& row);
    QLineEdit* NewPasswordEdit(const char* name);

    bool CloudMode() const;
    // The page is shown (also on the way back from a run): what it shows
    // is brought up to date and what the checks refused last time forgotten.
    virtual void PageShown() { UpdateButtons(); }
    // Why the page's own rules hold Next back, besides the shared ones;
    // empty when they do not.
    virtual QString PageRulesFail() const = 0;
    // What the sign-in dialog's top line says the storage is for.
    virtual int CloudDestinationText() const = 0;

    // Folder, Linux folder and password into the run request.
    void StoreFolderFields();
    // For a database server on another computer the folder must be one that
    // computer reaches too; otherwise says so and returns false.
    bool ServerCanReachFolder();
    // Runs the checks of "-check" on the run request; a failure is shown in
    // the line under the fields (until a field changes) and keeps the page.
    bool PassesChecks(ZRBK::PreflightFindings& found);
    void ShowCloudAddress();
    void SaveFolders();
    // A field changed: Next and the line that says why it is not offered.
    void UpdateButtons();

    CMainWindow& m_main;
    QLabel* m_folderLabel;
    QLineEdit* m_folder;
    QLabel* m_linuxLabel;
    QLineEdit* m_linuxFolder;
    QLineEdit* m_password = nullptr;

private:
    void OnBrowse();
    QString LocalFolder() const;

    Remembered m_remembered;
    void ShowStatus();

    QPushButton* m_browse;
    QLabel* m_status;
    QString m_refusal;  // what the checks refused, until a field changes
    QString m_savedFolder;  // the remembered local folder, kept while the page shows a cloud storage
};

}  // namespace ZRWIZ
