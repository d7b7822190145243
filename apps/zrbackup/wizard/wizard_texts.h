// The wizard's texts, by the numbers the program has always used for them.
// Each goes through Qt's translation (context "zrbackup"), so a catalog for
// the user's language replaces it when one is installed.
#pragma once

#include <QString>

namespace ZRWIZ {

enum TextId : int {
    kTextOk = 1,
    kTextCancel = 2,
    kTextCaption = 100,
    kTextSelectAction = 137,
    kTextSelectActionHint = 138,
    kTextEmptyPasswordQuestion = 139,
    kTextBrowse = 1003,
    kTextPassword = 1007,
    kTextUseTimeStamp = 1008,
    kTextConfirmPassword = 1010,
    kTextWelcome = 1011,
    kTextWelcomeText = 1012,
    kTextWelcomeHint = 1013,
    kTextCompleting = 1014,
    kTextSucceeded = 1015,
    kTextFinishHint = 1016,
    kTextBackupSettings = 1017,
    kTextBackupSettingsHint = 1018,
    kTextBackupFolder = 1019,
    kTextRestoreChoice = 1020,
    kTextBackupChoice = 1021,
    kTextPerforming = 1022,
    kTextPerformingHint = 1023,
    kTextRestoreSettings = 1024,
    kTextRestoreSettingsHint = 1025,
    kTextRestoreFolder = 1026,
    kTextCertificateOnly = 1027,
    kTextErrorOccurred = 1028,
    kTextSignInTitle = 1032,
    kTextAmazonStorageName = 1033,
    kTextCloudFolder = 1034,
    kTextAccessKeyId = 1035,
    kTextSecretKey = 1036,
    kTextShow = 1041,
    kTextMigrationFolder = 1042,
    kTextAzureStorageName = 1044,
    kTextStorageKey = 1047,
    kTextLoadCredentialsFailed = 1048,
    kTextSaveCredentialsFailed = 1049,
    kTextMigrateFromLocal = 1051,
    kTextMigrateToAzure = 1052,
    kTextResourceName = 1055,
    kTextResourceGroup = 1056,
    kTextAzureSubscription = 1057,
    kTextAzurePassword = 1058,
    kTextApplicationId = 1060,
    kTextBadResourceName = 1061,
    kTextOnlineHelpUrl = 1062,
    kTextLinuxBackupFolder = 1064,
    kTextLinuxRestoreFolder = 1066,
    // Texts of this platform's wizard only.
    kTextRemoteServer = 2000,
    kTextUnknownCloudType = 2001,
    kTextUnknownFatalError = 2002,
    kTextCopy = 2003,
    kTextSelectAll = 2004,
    kTextHelpNotOpened = 2005,
    kTextSettingsNotSaved = 2006,
    kTextChooseFolder = 2007,
    kTextChooseLocalBackup = 2008,
    // Why Next is not offered.
    kTextNeedBackupFolder = 2009,
    kTextNeedRestoreFolder = 2010,
    kTextNeedCloudStorage = 2011,
    kTextNeedLinuxFolder = 2012,
    kTextNeedCloudFolder = 2013,
    kTextPasswordsDiffer = 2014,
    kTextNeedLocalBackup = 2015,
    kTextNoBackupInFolder = 2016,
    kTextFolderUnreadable = 2017,
    kTextNeedCompleteBackup = 2018,
    // The list of backups on the restore page.
    kTextBackupsInFolder = 2019,
    kTextColumnBackup = 2020,
    kTextColumnMade = 2021,
    kTextColumnSize = 2022,
    kTextColumnState = 2023,
    kTextPartialTip = 2024,
    // The checks before a run, the confirmation of a restore.
    kTextChecking = 2025,
    kTextCheckFailed = 2026,
    kTextConfirmRestore = 2027,
    kTextConfirmCertRestore = 2028,
    kTextMigrationSource = 2029,
    kTextBackupMade = 2036,
    // What the completion page names.
    kTextBackupDone = 2030,
    kTextRestoreDone = 2031,
    kTextCertBackupDone = 2032,
    kTextCertRestoreDone = 2033,
    kTextBackupFailed = 2034,
    kTextRestoreFailed = 2035,
    // The progress page of a run that failed.
    kTextRunFailed = 2037,
    kTextRunFailedBar = 2038,
};

// The text of `id` in the user's language; an unknown id gives "".
QString WizardText(int id);

}  // namespace ZRWIZ
