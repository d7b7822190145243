#include "wizard/wizard_texts.h"

#include <QCoreApplication>

namespace ZRWIZ {
namespace {

struct Entry {
    int id;
    const char* text;
};

// The texts exactly as users know them, misspellings included: scripts and
// documentation quote them.
const Entry kTexts[] = {
    {kTextOk, "&OK"},
    {kTextCancel, "&Cancel"},
    {kTextCaption, "Orvanta Fleetdesk Backup and Restore"},
    {kTextSelectAction, "Select action"},
    {kTextSelectActionHint, "Choose whether to back up the data of Orvanta Fleetdesk Administration Server or to "
                            "restore it from a backup."},
    {kTextEmptyPasswordQuestion, "You are going to back up Administration Server with empty password. Continue ?"},
    {kTextBrowse, "B&rowse"},
    {kTextPassword, "Password:"},
    {kTextUseTimeStamp, "Backup into subfolder named according to current date/time"},
    {kTextConfirmPassword, "Confirm password:"},
    {kTextWelcome, "Welcome to the wizard"},
    {kTextWelcomeText, "This wizard backs up the data of Orvanta Fleetdesk Administration Server (its database, "
                       "settings, certificates and data folders) or restores it from a backup."},
    {kTextWelcomeHint, "To continue, click Next."},
    {kTextCompleting, "Completing the wizard"},
    {kTextSucceeded, "Backup/restore was successfully made"},
    {kTextFinishHint, "To close the wizard, click Finish."},
    {kTextBackupSettings, "Backup settings"},
    {kTextBackupSettingsHint, "Provide backup destination folder and pasword."},
    {kTextBackupFolder, "Backup destination folder"},
    {kTextRestoreChoice, "Restore Orvanta Fleetdesk Administration Server data from a backup"},
    {kTextBackupChoice, "Back up Orvanta Fleetdesk Administration Server data"},
    {kTextPerforming, "Performing backup/restore"},
    {kTextPerformingHint, "Performing backup/restore. Please, be patient."},
    {kTextRestoreSettings, "Restore settings"},
    {kTextRestoreSettingsHint, "Provide restore source folder and pasword."},
    {kTextRestoreFolder, "Restore source folder"},
    {kTextCertificateOnly, "Back up or restore certificate only"},
    {kTextRunFailed, "The run failed; the lines below say why. Back returns to the settings."},
    {kTextRunFailedBar, "Failed at %p%"},
    {kTextErrorOccurred, "Error occured."},
    {kTextSignInTitle, "Sign In to Cloud Storage"},
    {kTextAmazonStorageName, "Amazon Storage name"},
    {kTextCloudFolder, "Backup folder"},
    {kTextAccessKeyId, "Access key ID"},
    {kTextSecretKey, "Secret key"},
    {kTextShow, "Show"},
    {kTextMigrationFolder, "Backup will be copied to folder"},
    {kTextAzureStorageName, "Azure Storage name"},
    {kTextStorageKey, "Storage key"},
    {kTextLoadCredentialsFailed, "An error occurred while loading saved cloud credentials"},
    {kTextSaveCredentialsFailed, "There was an error while saving entered credentials"},
    {kTextMigrateFromLocal, "Migrate from local backup"},
    {kTextMigrateToAzure, "Migrate to Azure format"},
    {kTextResourceName, "Resource name"},
    {kTextResourceGroup, "Resource group"},
    {kTextAzureSubscription, "Azure subscription"},
    {kTextAzurePassword, "Azure password"},
    {kTextApplicationId, "Application ID"},
    {kTextBadResourceName, "Resource name can contain only lowercase letter, numbers and '-'."},
    {kTextOnlineHelpUrl, "https://help.orvantaworks.com/fleetdesk/zrbackup/%1"},
    {kTextLinuxBackupFolder, "Backup destination folder for SQL Server on Linux"},
    {kTextLinuxRestoreFolder, "Restore source folder for SQL Server on Linux"},
    {kTextRemoteServer, "Your SQL Server is remote. Use UNC-path to backup or restore it."},
    {kTextUnknownCloudType, "Unknown cloud type"},
    {kTextUnknownFatalError, "Unknown fatal error."},
    {kTextCopy, "&Copy"},
    {kTextSelectAll, "Select &All"},
    {kTextHelpNotOpened, "The help could not be opened. It is at: %1"},
    {kTextSettingsNotSaved, "The wizard's settings could not be saved: %1"},
    {kTextChooseFolder, "Choose a folder"},
    {kTextChooseLocalBackup, "Choose the local backup"},
    {kTextNeedBackupFolder, "Choose the folder the backup goes to with Browse."},
    {kTextNeedRestoreFolder, "Choose the folder of the backup, or the folder that holds the backups, with Browse."},
    {kTextNeedCloudStorage, "Choose the cloud storage with Browse."},
    {kTextNeedLinuxFolder, "Give the folder as the SQL Server on Linux sees it."},
    {kTextNeedCloudFolder, "Give a folder in the cloud storage (Browse), or back up into a time-stamped subfolder."},
    {kTextPasswordsDiffer, "The password and its confirmation differ."},
    {kTextNeedLocalBackup, "Choose the local backup to migrate with its Browse button."},
    {kTextNoBackupInFolder, "There is no backup in this folder: choose the folder of a backup or the folder that "
                            "holds the backups."},
    {kTextFolderUnreadable, "The folder cannot be read: %1"},
    {kTextNeedCompleteBackup, "Choose a backup in the list. A partial backup did not finish and cannot be restored."},
    {kTextBackupsInFolder, "Backups &in this folder:"},
    {kTextColumnBackup, "Backup"},
    {kTextColumnMade, "Made"},
    {kTextColumnSize, "Size"},
    {kTextColumnState, "State"},
    {kTextPartialTip, "This backup did not finish: it cannot be restored."},
    {kTextChecking, "Checking what the run needs; no service is touched and nothing is written..."},
    {kTextCheckFailed, "The run cannot start: %1"},
    {kTextConfirmRestore, "The restore replaces the data of this Administration Server with the backup %1:\n\n"
                          "- the installation under %2: its settings, certificates and keys, identity and data "
                          "folders;\n- the database %3.\n\nThe server's services stop while it runs. Replace them?"},
    {kTextConfirmCertRestore, "The restore replaces the certificates and keys of the Administration Server under %2 "
                              "with those of the backup %1. Replace them?"},
    {kTextMigrationSource, "%1 (the local backup %2, copied there first)"},
    {kTextBackupMade, "%1 (made %2)"},
    {kTextBackupDone, "The Administration Server was backed up to %1."},
    {kTextRestoreDone, "The Administration Server was restored from %1."},
    {kTextCertBackupDone, "The certificates and keys were backed up to %1."},
    {kTextCertRestoreDone, "The certificates and keys were restored from %1."},
    {kTextBackupFailed, "The backup to %1 did not complete."},
    {kTextRestoreFailed, "The restore from %1 did not complete."},
};

}  // namespace

QString WizardText(int id) {
    for (const auto& entry : kTexts)
        if (entry.id == id) return QCoreApplication::translate("zrbackup", entry.text);
    return {};
}

}  // namespace ZRWIZ
