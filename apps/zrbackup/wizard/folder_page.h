// What the backup and the restore page share: the folder (or, when the
// database lives in a cloud service, the cloud storage chosen through the
// sign-in dialog), the folder as a SQL Server on another Linux computer sees
// it, the password, the rules for Next and the remote-server check.
#pragma once

#include <QWizardPage>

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
    QLineEdit* NewPasswordEdit(const char* name);

    bool CloudMode() const;
    // The page's own rules for Next, besides the shared ones.
    virtual bool PageRulesHold() const = 0;
    // What the sign-in dialog's top line says the storage is for.
    virtual int CloudDestinationText() const = 0;

    // Folder, Linux folder and password into the run request.
    void StoreFolderFields();
    // For a database server on another computer the folder must be one that
    // computer reaches too; otherwise says so and returns false.
    bool ServerCanReachFolder();
    void ShowCloudAddress();
    void SaveFolders();
    void UpdateButtons() { emit completeChanged(); }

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
    QPushButton* m_browse;
    QString m_savedFolder;  // the remembered local folder, kept while the page shows a cloud storage
};

}  // namespace ZRWIZ
