#include "share/run_share.h"

#include "database/db_host.h"
#include "database/process_sql.h"
#include "prss/storage.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {

RunShare::RunShare(ZRBK::RunRequest& request) : m_request(request) {
    CleanLeftoverShare();
    const bool azureExport = request.bAzureFormat && !request.bRestore;
    if (request.IsCloudRun() || azureExport || ZRBK::IsUncPath(request.wstrBackupPath)) return;
    m_share = SetupShare(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3), request.bRestore);
    if (!m_share) return;
    try {
        const std::string file = ZRSTD::JoinPath(request.wstrBackupPath, ZRBK::kDbBackupFile);
        if (request.bRestore && ZRSTD::IfExists(file)) m_share->Put(file);
    } catch (...) {
        m_share.reset();
        throw;
    }
    request.wstrShareFolder = m_share->GetFolder();
    request.wstrShareUnc = m_share->GetUNC();
    ZRSTD::Trace(4, "ZRBKP_FFS", "The database file passes through the share {}", request.wstrShareUnc);
}

RunShare::~RunShare() {
    m_request.wstrShareFolder.clear();
    m_request.wstrShareUnc.clear();
}

}  // namespace ZRBK
