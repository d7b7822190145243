// The restore page: the backup to restore from, chosen in the list of the
// backups of a folder (a partial one cannot be chosen), or, when the
// database lives in a cloud service, the cloud storage and optionally a
// local backup to move there; and the backup's password.
#pragma once

#include <vector>

#include "catalog/backup_list.h"
#include "wizard/folder_page.h"

class QCheckBox;
class QPushButton;
class QTreeWidget;

namespace ZRWIZ {

class CWizPageRestore : public CFolderPage {
    Q_OBJECT
public:
    explicit CWizPageRestore(CMainWindow& main);
    // Takes the page and the chosen backup into the run request; refuses a
    // folder the database server cannot reach; runs the checks a restore
    // makes before it holds the services (the password among them), and
    // asks before anything of the server is replaced.
    bool validatePage() override;
    void SaveSettings() override;

protected:
    // Lists the folder again: backups may have come or gone meanwhile.
    void PageShown() override { ListFolder(); }
    QString PageRulesFail() const override;
    int CloudDestinationText() const override;

private:
    void OnWantMigrate(bool on);
    void OnBrowseLocal();
    bool Migrating() const;
    // The backups of the folder into the list, the newest one that can be
    // restored chosen.
    void ListFolder();
    const ZRBK::ListedBackup* Chosen() const;
    // The backup the run will restore, as the confirmation names it.
    QString ChosenText() const;
    bool ConfirmRestore(const ZRBK::PreflightFindings& found);

    QCheckBox* m_migrate;
    QLineEdit* m_localBackup;
    QPushButton* m_browseLocal;
    QLabel* m_listLabel;
    QTreeWidget* m_list;
    std::vector<ZRBK::ListedBackup> m_listed;
    QString m_listError;  // why the folder could not be listed
};

}  // namespace ZRWIZ
