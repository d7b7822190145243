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

void RunEvents::Publish(const char* const (&texts)[2][3], int type) const {
    enum Place { kFolder, kAzure, kAmazonS3 };
    // A migration reads a local backup: its events name that folder.
    const Place place = !m_request.IsCloudRun() || !m_request.wstrMigrationSource.empty() ? kFolder
                        : m_request.cloudType == kCloudAzure                              ? kAzure
                                                                                          : kAmazonS3;
    const std::string& where = place == kFolder ? m_request.wstrBackupPath : m_request.wstrS3StorageName;
    ZRSTD::Report(ZRSTD::DoFormatMessage(texts[m_request.bRestore][place], {where}), kModule, type);
}

void RunEvents::Started() const {
    Publish(kStartTexts, m_request.bRestore ? ZRSTD::kEventRestoreStarted : ZRSTD::kEventBackupStarted);
}

void RunEvents::Succeeded() const { Publish(kSuccessTexts, ZRSTD::kEventSucceeded); }

void RunEvents::Failed(const ZRSTD::Error& err) const {
    const std::string text = ZRSTD::DoFormatMessage(
        "%1. %2", {kFailureTexts[m_request.bRestore], ZRSTD::MakeUpFullErrorDescription(err, false)});
    ZRSTD::Report(text, kModule, m_request.bRestore ? ZRSTD::kEventRestoreFailed : ZRSTD::kEventBackupFailed);
}

}  // namespace ZRBK
