#include "common/module.h"
#include "flow/cloud_run.h"

#include "cloud/backup_archive.h"
#include "cloud/cloud_database_backup.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "online/online_backup.h"
#include "phase/copy_backup_data.h"
#include "settings/srv_info.h"
#include "flow/flow.h"
#include "flow/progress_points.h"
#include "fs/written_hashes.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// What an online cloud backup adds: the services are still held when the
// database file is ready, and the data folders are read from the snapshot
// taken while they were held, so that the whole backup shows one moment.
struct OnlineParts {
    ServiceGuardHolder& holder;
    ZRSNAP::SnapshotProvider& provider;
    SnapshotJob& job;
};

// The program's part of a cloud backup: the rest of the backup folder and
// its manifest (the archive that carries them is made as it goes up).
class CloudDatabaseBackupCallbacksImpl : public ZRBK::CloudDatabaseBackupCallbacks {
public:
    CloudDatabaseBackupCallbacksImpl(Reporter& reporter, const RunInput& input, ResolvedRun& run, FlowData& flow,
                                     const CopiedPaths& folders, std::optional<OnlineParts> online = std::nullopt)
        : m_reporter(reporter), m_input(input), m_run(run), m_flow(flow), m_folders(folders), m_online(online) {}

    void Finalize() override {
        ZRSTD::Measure measure(kModule, "CloudDatabaseBackupCallbacksImpl::Finalize");
        // The database step has reported its own end.
        ZRSTD::Trace(4, kModule, "Pack backup archive");
        if (m_online) {
            // The settings while the services are still held, the data
            // folders from the snapshot once they run again.
            SomeFastCopies(m_reporter, m_run.Place(), m_run.secret, SecretsOptionsOf(m_input, m_run), m_flow);
            BackupSrvInfoToFileApply(m_run.Place(), m_flow);
            m_online->job.Wait();
            ReleaseServices(m_online->holder);
            CopyAfterMoment(m_reporter, m_online->provider, m_folders, m_run.Place().sealKey);
            m_reporter.SetProgress(points::kCloudSettingsCopied);
        } else {
            CopyBackupData(m_reporter, m_run.Place(), m_run.secret, SecretsOptionsOf(m_input, m_run), m_flow, m_folders,
                           points::kCloudSettingsCopied, true);
        }
        FinishBackupFolder(m_reporter, m_run.Place(), m_run.secret, m_input.SealsBackup(), m_input.IsCloudRun(),
                           m_run.created.id);
        m_reporter.SetProgress(points::kCloudFolderComplete);
        m_reporter.StepStarted(ZRBK::Text(ZRBK::kTextUploading));
        m_reporter.SetProgress(points::kCloudUploading);
    }

private:
    Reporter& m_reporter;
    const RunInput& m_input;
    ResolvedRun& m_run;
    FlowData& m_flow;
    const CopiedPaths& m_folders;
    std::optional<OnlineParts> m_online;
};

// The program's part of a cloud restore: the backup, unpacked into the
// backup folder as it came down, is checked as a whole (a sealed one opened
// into its plain copy), the installation saved, and everything but the
// database written back.
class CloudDatabaseRestoreCallbacksImpl : public ZRBK::CloudDatabaseRestoreCallbacks {
public:
    CloudDatabaseRestoreCallbacksImpl(Reporter& reporter, const RunInput& input, ResolvedRun& run, FlowData& flow,
                                      const CopiedPaths& folders, std::optional<SafetyCopy>& safety)
        : m_reporter(reporter), m_input(input), m_run(run), m_flow(flow), m_folders(folders), m_safety(safety) {}

    std::string Finalize() override {
        ZRSTD::Measure measure(kModule, "CloudDatabaseRestoreCallbacksImpl::Finalize");
        m_reporter.SetProgress(points::kCloudDownloaded);
        m_reporter.StepOk();

        // The whole backup, as it came down, before the first write.
        CheckPaths(m_reporter, m_input, m_run);
        const SecretsOptions secrets = SecretsOptionsOf(m_input, m_run);
        CheckRestoreAndSaveInstallation(m_reporter, m_run.Place(), m_run.secret, secrets, m_flow, m_folders, m_safety);
        // The hashes the download took have served the check.
        ZRSTD::ForgetWrittenHashes();
        CopyBackupData(m_reporter, m_run.Place(), m_run.secret, secrets, m_flow, PlainSources(),
                       points::kCloudSettingsRestored, false);

        // Other connections to the database matter on SQL Server only.
        ZRSTD::Trace(4, kModule, "Check third-party connections to database");
        auto connection = GetConnection(m_flow);
        if (m_input.cloudType != kCloudAzure) {
            ZRSTD::Trace(4, kModule, "Set master database");
            try {
                ZRDB::AutoUnlock lock(*connection);
                connection->ExecuteStatement(m_flow.nBackupDbType == kDbSqlServer ? "use master" : "use mysql");
            } catch (...) {
                ZRSTD::SayCurrentFailure(4, kModule, "CloudDatabaseRestoreCallbacksImpl::Finalize");
            }
        }
        // The check made the plain copy of a sealed backup the one to read.
        return m_run.Place().folder;
    }

private:
    // The data folders were listed in the folder the backup came down to;
    // they are moved from the checked copy, which the check made.
    CopiedPaths PlainSources() const {
        CopiedPaths folders = m_folders;
        if (!m_run.checked) return folders;
        std::string downloaded = m_run.place.folder;
        while (downloaded.size() > 1 && downloaded.back() == '/') downloaded.pop_back();
        for (auto& folder : folders) {
            const std::string& source = folder.wstrSource;
            if (source.size() > downloaded.size() && source.compare(0, downloaded.size(), downloaded) == 0 &&
                source[downloaded.size()] == '/')
            {
                folder.wstrSource = m_run.Place().folder + source.substr(downloaded.size());
                folder.moveFiles = true;
            }
        }
        return folders;
    }

    Reporter& m_reporter;
    const RunInput& m_input;
    ResolvedRun& m_run;
    FlowData& m_flow;
    const CopiedPaths& m_folders;
    std::optional<SafetyCopy>& m_safety;
};

// The flow's database connection; a restore takes its settings from the
// installed server.
void OpenFlowConnection(FlowData& flow) {
    ZRSTD::Trace(4, kModule, "Create DB connection");
    if (!flow.pConnectionParams) {
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        flow.pConnectionParams = storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87")
                                     ->GetParams("ZRSRV_CONNECTION_DATA")
                                     ->Clone();
    }
    GetConnection(flow);
}

// The database file made, the backup folder completed by the callbacks (as
// an online backup's when `online` is given), and all of it uploaded.
void BackupToCloud(Reporter& reporter, const RunInput& input, ResolvedRun& run, FlowData& flow,
                   const CopiedPaths& folders, std::unique_ptr<ZRBK::CloudDatabaseBackup> backup,
                   std::optional<OnlineParts> online) {
    ZRSTD::Trace(4, kModule, "Create SQL backup and upload archive");
    CloudDatabaseBackupCallbacksImpl callbacks(reporter, input, run, flow, folders, online);
    backup->Backup(reporter, flow, run.Place().folder, run.Place().sealKey, input.bAzureFormat, input.wstrS3StorageName,
                   run.cloudPath, callbacks, input.wstrS3StorageStorKey);
    reporter.StepOk();
    reporter.SetProgress(points::kDatabaseCopied);
}

}  // namespace

void CheckCloudStorage(const CloudStorage& storage) {
    ZRSTD::Measure measure(kModule, "CheckCloudStorage");
    InPhase(kResultPaths, [&] { CreateCloudDatabaseBackup(storage)->Check(storage.name, storage.storKey); });
}

void OnlineCloudBackup(Reporter& reporter, const RunInput& input, ResolvedRun& run, FlowData& flow,
                       ServiceGuardHolder& holder, const CopiedPaths& folders) {
    ZRSTD::Measure measure(kModule, "OnlineCloudBackup");
    reporter.ElapsedText(true);
    std::unique_ptr<ZRBK::CloudDatabaseBackup> backup;
    // The connection and the storage's client are made before the services
    // are held.
    auto provider = OpenOnlineBackup(reporter, OnlineRunOf(input, run), flow, folders, holder, [&] {
        OpenFlowConnection(flow);
        backup = CreateCloudDatabaseBackup(StorageOf(input));
    });
    // The data folders are taken while the database file is made; the
    // callbacks wait for them before they let the services go.
    auto job = ProcessCreateSnapshot(*provider);
    InPhase(kResultDatabase, [&] {
        BackupToCloud(reporter, input, run, flow, folders, std::move(backup), OnlineParts{holder, *provider, *job});
    });
    ReportHeldTime(reporter, holder);
}

void CloudTransfer(Reporter& reporter, const RunInput& input, ResolvedRun& run, FlowData& flow,
                   const CopiedPaths& folders, std::optional<SafetyCopy>& safety) {
    if (!input.bRestore) {
        ZRSTD::Trace(4, kModule, "Do cloud backup");
        OpenFlowConnection(flow);
        BackupToCloud(reporter, input, run, flow, folders, CreateCloudDatabaseBackup(StorageOf(input)), std::nullopt);
        return;
    }
    OpenFlowConnection(flow);
    auto backup = CreateCloudDatabaseBackup(StorageOf(input));
    ZRSTD::Trace(4, kModule, "Do cloud restore");
    ZRSTD::Trace(4, kModule, "Download, unpack and check backup-archive and restore SQL");
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextDownloading));
    CloudDatabaseRestoreCallbacksImpl callbacks(reporter, input, run, flow, folders, safety);
    backup->Restore(reporter, flow, run.Place().folder, input.wstrS3StorageName, run.cloudPath, callbacks,
                    input.wstrS3StorageStorKey);
    SomeFastCopies(reporter, run.Place(), run.secret, SecretsOptionsOf(input, run), flow);
    reporter.SetProgress(points::kDatabaseCopied);
}

}  // namespace ZRBK
