/*
 * The constructor first removes a share left by an earlier run, then asks SetupShare for one
 * unless the run is a cloud run, an Azure export or a backup to a UNC folder. On a restore, the
 * existing database file is copied into the share. If that copy fails, the share is dropped, and
 * with it removed, before the error goes on.
 */
#include "share/run_share.h"

#include "database/db_host.h"
#include "database/process_sql.h"
#include "prss/storage.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {

RunShare::RunShare(const BackupPlace& place, bool cloudRun, bool azureFormat) {
    CleanLeftoverShare();
    // Azure format matters only for a backup, not for a restore.
    const bool azureExport = azureFormat && !place.restore;
    if (cloudRun || azureExport || ZRBK::IsUncPath(place.folder)) return;
    m_share = SetupShare(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3), place.restore);
    if (!m_share) return;
    try {
        const std::string file = ZRSTD::JoinPath(place.folder, ZRBK::kDbBackupFile);
        if (place.restore && ZRSTD::IfExists(file)) m_share->Put(file);
    } catch (...) {
        m_share.reset();
        throw;
    }
    ZRSTD::Trace(4, "ZRBKP_FFS", "The database file passes through the share {}", m_share->GetUNC());
}

std::string RunShare::Folder() const { return m_share ? m_share->GetFolder() : std::string(); }

std::string RunShare::Unc() const { return m_share ? m_share->GetUNC() : std::string(); }

}  // namespace ZRBK
