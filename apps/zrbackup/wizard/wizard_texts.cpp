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
};

}  // namespace

QString WizardText(int id) {
    for (const auto& entry : kTexts)
        if (entry.id == id) return QCoreApplication::translate("zrbackup", entry.text);
    return {};
}

}  // namespace ZRWIZ
