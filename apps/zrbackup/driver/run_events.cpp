/*
 * Publishes a run's start, success and failure to the suite's event log under kModule. Started and
 * Succeeded pick a text from a [restore][place] table, put the folder or the storage name in place
 * of %1, and report it with their event type. Failed joins a fixed backup or restore text with the
 * error's full description.
 */
#include "common/module.h"
#include "driver/run_events.h"

#include "loc/localization.h"
#include "std/events.h"

namespace ZRBK {
namespace {

// [backup, restore][folder, Azure, Amazon S3]
const char* const kStartTexts[2][3] = {
    {"Zrbackup: backing up Administration Server data to the '%1' folder",
     "Zrbackup: backing up Administration Server data to the '%1' Azure Blob Storage",
     "Zrbackup: backing up Administration Server data to the '%1' Amazon S3"},
    {"Zrbackup: restoring Administration Server data from a backup in '%1' folder",
     "Zrbackup: restoring Administration Server data from a backup in '%1' Azure Blob Storage",
     "Zrbackup: restoring Administration Server data from a backup in '%1' Amazon S3"},
};
const char* const kSuccessTexts[2][3] = {
    {"Zrbackup: successfully backed up Administration Server data to the '%1' folder",
     "Zrbackup: successfully backed up Administration Server data to the '%1' Azure Blob Storage",
     "Zrbackup: successfully backed up Administration Server data to the '%1' Amazon S3"},
    {"Zrbackup: successfully restored Administration Server data from a backup in '%1' folder",
     "Zrbackup: successfully restored Administration Server data from a backup in '%1' Azure Blob Storage",
     "Zrbackup: successfully restored Administration Server data from a backup in '%1' Amazon S3"},
};
const char* const kFailureTexts[2] = {
    "Zrbackup: backing up server data failed",
    "Zrbackup: restoring server data from a backup failed",
};

}  // namespace

// bRestore indexes the first dimension as 0 or 1, and the place picks the column. Example: an
// Amazon S3 backup with no migration source reports texts[0][2] with %1 set to wstrS3StorageName,
// and the folder argument goes unused.
void RunEvents::Publish(const char* const (&texts)[2][3], int type, const std::string& folder) const {
    enum Place { kFolder, kAzure, kAmazonS3 };
    // A migration reads a local backup: its events name that folder.
    const Place place = !m_input.IsCloudRun() || !m_input.wstrMigrationSource.empty() ? kFolder
                        : m_input.cloudType == kCloudAzure                              ? kAzure
                                                                                          : kAmazonS3;
    const std::string& where = place == kFolder ? folder : m_input.wstrS3StorageName;
    ZRSTD::Report(ZRSTD::DoFormatMessage(texts[m_input.bRestore][place], {where}), kModule, type);
}

void RunEvents::Started(const std::string& folder) const {
    // Backup and restore starts carry different event types, while success below uses one type for
    // both.
    Publish(kStartTexts, m_input.bRestore ? ZRSTD::kEventRestoreStarted : ZRSTD::kEventBackupStarted, folder);
}

void RunEvents::Succeeded(const std::string& folder) const { Publish(kSuccessTexts, ZRSTD::kEventSucceeded, folder); }

void RunEvents::Failed(const ZRSTD::Error& err) const {
    // Formatted as "%1. %2": a failed restore reads "Zrbackup: restoring server data from a backup
    // failed. " followed by the error's description.
    const std::string text = ZRSTD::DoFormatMessage(
        "%1. %2", {kFailureTexts[m_input.bRestore], ZRSTD::MakeUpFullErrorDescription(err, false)});
    ZRSTD::Report(text, kModule, m_input.bRestore ? ZRSTD::kEventRestoreFailed : ZRSTD::kEventBackupFailed);
}

}  // namespace ZRBK
