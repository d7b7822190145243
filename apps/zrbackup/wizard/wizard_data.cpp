#include "wizard/wizard_data.h"

#include <QDateTime>
#include <QDir>

#include "request/run_request.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRWIZ {

QString DefaultLocalBackupFolder() {
    return QDir::cleanPath(QString::fromStdString(ZRSTD::GetSettingsDir()) + "/../../OrvantaFD/FD_Backup");
}

QString TimeStampedCloudFolder() {
    return "zrbackup-" + QDateTime::currentDateTime().toString("yyyy-MM-dd#HH-mm-ss");
}

QString CloudAddress(std::int32_t cloudType, const QString& storageName, const QString& folder, bool useTimeStamp) {
    if (storageName.isEmpty()) return {};
    const char* endpoint = nullptr;
    switch (cloudType) {
        case ZRBK::kCloudAmazonS3: endpoint = ".s3.amazonaws.com"; break;
        case ZRBK::kCloudAzure: endpoint = ".blob.core.windows.net"; break;
        default:
            ZRSTD::Trace(1, "ZRBACKUP", "Unknown cloud type");
            return {};
    }
    return "https://" + storageName + endpoint + "/occ-backup/" + (useTimeStamp ? TimeStampedCloudFolder() : folder);
}

}  // namespace ZRWIZ
