// Values the pages and the sign-in dialog share.
#pragma once

#include <QString>

#include <cstdint>

namespace ZRWIZ {

// The folder a local backup goes to by default: beside the suite's
// installation, "<settings folder>/../../OrvantaFD/FD_Backup".
QString DefaultLocalBackupFolder();

// The folder name shown for a time-stamped cloud backup: "zrbackup-" and
// the current time.
QString TimeStampedCloudFolder();

// The address a cloud backup goes to, as the user reads it: empty for an
// empty storage name or an unknown cloud type; otherwise the storage's
// public endpoint, "/occ-backup/" and the folder, or "zrbackup-<current
// time>" when the backup goes into a time-stamped folder.
QString CloudAddress(std::int32_t cloudType, const QString& storageName, const QString& folder, bool useTimeStamp);

}  // namespace ZRWIZ
