// The run's percentage at each point of the flow, in the order a run passes
// them: the one place that shares the bar out. A step that moves the bar
// within its share gets the share's end (or its points) from here.
#pragma once

#include "online/online_backup.h"

namespace ZRBK::points {

// The full flow (ProcessAll), backup or restore. Its body, between
// kPrepared and kBodyDone, is the offline one, the online backup or the
// online cloud backup.
inline constexpr int kStarted = 1;
inline constexpr int kPrepared = 5;          // folder checked; a backup's server info and storage check
inline constexpr int kDatabaseChecked = 10;  // the offline body
inline constexpr int kServicesHeld = 20;
inline constexpr int kSettingsCopied = 40;   // the settings phase's share ends here (a folder run)
inline constexpr int kDatabaseCopied = 80;   // the database step's share ends here
inline constexpr int kBodyDone = 97;
inline constexpr int kDone = 100;

// The cloud run's body, after kServicesHeld and up to kDatabaseCopied.
// A backup: the database file made, the folder completed (settings phase,
// manifest), then the upload.
inline constexpr int kCloudSettingsCopied = 30;
inline constexpr int kCloudFolderComplete = 40;
inline constexpr int kCloudUploading = 60;
// A restore: the backup down and checked, then the settings written back.
inline constexpr int kCloudDownloaded = 40;
inline constexpr int kCloudSettingsRestored = 50;

// The online backup's body (a cloud one goes on as a cloud backup from
// kServicesHeld).
inline constexpr OnlinePoints kOnline{
    .prepared = 10, .copiedBeforeMoment = 15, .servicesHeld = kServicesHeld, .databaseCopied = 60};

// The certificate-only flow (ProcessCert).
inline constexpr int kCertStarting = 0;
inline constexpr int kCertStarted = 1;
inline constexpr int kCertServicesHeld = 10;  // a restore only
inline constexpr int kCertSecrets = 60;
inline constexpr int kCertSecretsDone = 90;
inline constexpr int kCertDone = 100;

}  // namespace ZRBK::points
