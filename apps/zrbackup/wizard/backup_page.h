// The backup page: destination, time-stamped subfolder, Azure format and the
// password that protects the backup's secrets, asked twice.
#pragma once

#include "wizard/folder_page.h"

class QCheckBox;

namespace ZRWIZ {

class CWizPageBackup : public CFolderPage {
    Q_OBJECT
public:
    explicit CWizPageBackup(CMainWindow& main);
    // Takes the page into the run request; refuses a folder the database
    // server cannot reach, asks before a backup without a password, and
    // runs the checks a backup makes before it holds the services.
    bool validatePage() override;
    void SaveSettings() override;

protected:
    QString PageRulesFail() const override;
    int CloudDestinationText() const override;

private:
    void OnUseTimeStamp(bool on);

    QCheckBox* m_useTs;
    QCheckBox* m_azureFormat;
    QLineEdit* m_confirm;
};

}  // namespace ZRWIZ
