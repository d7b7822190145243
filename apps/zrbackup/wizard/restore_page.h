// The restore page: the backup to restore from, or, when the database lives
// in a cloud service, the cloud storage and optionally a local backup to move
// there; and the backup's password.
#pragma once

#include "wizard/folder_page.h"

class QCheckBox;
class QPushButton;

namespace ZRWIZ {

class CWizPageRestore : public CFolderPage {
    Q_OBJECT
public:
    explicit CWizPageRestore(CMainWindow& main);
    // Takes the page into the run request; refuses a folder the database
    // server cannot reach.
    bool validatePage() override;
    void SaveSettings() override;

protected:
    bool PageRulesHold() const override;
    int CloudDestinationText() const override;

private:
    void OnWantMigrate(bool on);
    void OnBrowseLocal();
    bool Migrating() const;

    QCheckBox* m_migrate;
    QLineEdit* m_localBackup;
    QPushButton* m_browseLocal;
};

}  // namespace ZRWIZ
