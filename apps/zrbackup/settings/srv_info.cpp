/*
 * Builds, writes, reads and checks the server-info file. At backup, the Prepare step makes a fresh
 * tree holding the versions, the B2B mode, the manifest marker and the three section lists taken
 * from the built-in tables; the Apply step writes it, plainly or sealed. At restore, the Prepare
 * step loads the file into flow.pSrvInfo. The Apply step then refills FlowData's section lists,
 * and refuses a mode mismatch or a downgrade before any storage changes. flow.pSrvInfo and the
 * section lists are shared with ProcessSection in sections.cpp through FlowData.
 */
#include "settings/srv_info.h"

#include "common/messages.h"
#include "common/product_version.h"
#include "database/db_info.h"
#include "manifest/manifest.h"
#include "manifest/sealed_output.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "prss/suite_settings.h"
#include "settings/section_tables.h"
#include "std/error.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// Indexed by kind, in the same order as ListOfKind and the kind keys of sections.cpp.
constexpr const char* kListKeys[] = {"ZRBKP_SECTIONS_MD_SS", "ZRBKP_SECTIONS_MD_ADMPRIV", "ZRBKP_SECTIONS_MD_NAGPRIV"};
constexpr const char* kListLabels[] = {"c_szwSectiondMD_SS see below:", "c_szwSectiondMD_AdmPriv see below:",
                                       "c_szwSectiondMD_NagPriv see below:"};

// Mutable twin of sections.cpp's BackupListOfKind, with the same kind mapping.
ZRBK::SectionList& ListOfKind(FlowData& flow, int kind) {
    return kind == 0 ? flow.sectionsSs : kind == 1 ? flow.sectionsAdmPriv : flow.sectionsNagPriv;
}

std::string SrvInfoPath(const BackupPlace& place) { return ZRSTD::JoinPath(place.folder, kSrvInfoFile); }

// A value of the expected kind, or nothing: older or foreign backups may
// lack a key or hold it as another kind, which counts as absent here.
const ZRPAR::Value* Optional(const ZRPAR::Params& tree, const char* name, ZRPAR::Kind kind) {
    const ZRPAR::Value* v = tree.Find(name);
    return v && v->GetKind() == kind ? v : nullptr;
}

}  // namespace

// ParseProductVersion turns this text into a number, so that versions can be compared.
std::string GetInstalledProductVersion() {
    return ZRPRSS::GetProductInfo(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion)->GetString("ProdVersion");
}

ZRPRSS::SettingsStoragePtr OpenSettingsStorage(FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "OpenSettingsStorage");
    // Storage index 0 is kept in flow so that ProcessSections' first pass opens the same storage;
    // here a missing storage is not created.
    flow.wstrSettingsStoragePath = ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0);
    ZRSTD::Trace(4, "ZRBACKUP", "Settings storage path: '{}'. Opening it...", flow.wstrSettingsStoragePath);
    return ZRPRSS::CreateSettingsStorage(flow.wstrSettingsStoragePath, ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
}

void BackupSrvInfoToFilePrepare(const BackupPlace&, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "BackupSrvInfoToFilePrepare");
    // A new tree replaces any earlier one, so the file holds only what this run puts in.
    flow.pSrvInfo = ZRPAR::Params::Create();
    auto& info = *flow.pSrvInfo;
    // Stored as 64-bit integers, so that restore's Optional finds them as Kind::Long.
    info.Replace("ZRBKP_VAL_ADMSERVER_VERSION", static_cast<std::int64_t>(ParseProductVersion(GetInstalledProductVersion())));
    info.Replace("ZRBKP_VAL_DBSCHEMA_VERSION", static_cast<std::int64_t>(AcquireDbSchemaVersion()));
    // The real installed version goes under ZRBKP_VAL_ADMSERVER_VERSION; ProdVersion gets
    // kHighestVersion on purpose, as the header explains.
    info.Replace("ProdVersion", std::string(kHighestVersion));
    info.Replace("ZRBKP_VAL_B2B_CLOUD_MODE", ZRPRSS::IsB2bCloud());
    // This backup ends with a manifest: a restore that finds none knows the
    // backup did not finish.
    info.Replace(kManifestMarker, std::int32_t{1});

    // The lists come from the built-in tables, so a backup records exactly the sections it copies;
    // restore uses them to decide what to clean.
    flow.metadata.FillFromTable(ServerStorageSections(), flow.sectionsSs);
    flow.metadata.FillFromTable(AdmPrivSections(), flow.sectionsAdmPriv);
    flow.metadata.FillFromTable(NagPrivSections(), flow.sectionsNagPriv);
    for (int kind = 0; kind < 3; ++kind) {
        auto tree = ZRBK::ToParams(ListOfKind(flow, kind));
        ZRSTD::Trace(4, "ZRBACKUP", "{}", kListLabels[kind]);
        ZRPAR::LogParams2(4, kListKeys[kind], *tree);
        info.Replace(kListKeys[kind], tree);
    }
}

void BackupSrvInfoToFileApply(const BackupPlace& place, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "BackupSrvInfoToFileApply");
    ZRPAR::LogParams2(4, "oFlowData.pSrvInfo is below", *flow.pSrvInfo);
    // The file holds the server's settings, including values such as proxy
    // logins: readable by the owner only, like the folder that holds it.
    if (!place.sealKey) return ZRPAR::SerializeToFile(SrvInfoPath(place), *flow.pSrvInfo, 0600);
    // The sealed path serializes the whole tree to memory and writes it in one call before Commit.
    SealedOutput out(SrvInfoPath(place), *place.sealKey);
    out.Write(ZRPAR::SerializeToMemory(*flow.pSrvInfo));
    out.Commit();
}

void RestoreSrvInfoFromFilePrepare(const BackupPlace& place, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "RestoreSrvInfoFromFilePrepare");
    flow.pSrvInfo = ZRPAR::DeserializeFromFile(SrvInfoPath(place));
    ZRPAR::LogParams2(4, "flowData.pSrvInfo is below", *flow.pSrvInfo);
}

void RestoreSrvInfoFromFileApply(const BackupPlace&, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "RestoreSrvInfoFromFileApply");
    const auto& info = *flow.pSrvInfo;
    // A missing list key is skipped, and that list stays as it was; RestoreSection then finds no
    // match and writes without cleaning.
    for (int kind = 0; kind < 3; ++kind) {
        const ZRPAR::Value* v = info.Find(kListKeys[kind]);
        if (!v) continue;
        const auto& tree = v->AsParams(kListKeys[kind]);
        ZRSTD::Trace(4, "ZRBACKUP", "{}", kListLabels[kind]);
        ZRPAR::LogParams2(4, kListKeys[kind], *tree);
        flow.metadata.FillVecSectionsFromParams(tree.get(), ListOfKind(flow, kind));
    }

    const std::uint64_t current = ParseProductVersion(GetInstalledProductVersion());
    const std::uint64_t backed = ParseProductVersion(info.GetString("ProdVersion"));

    // A missing or non-boolean mode counts as false. When only the backup has the mode, the
    // required-mode error is raised; when only the server has it, the unsupported-mode error is
    // raised.
    const ZRPAR::Value* mode = Optional(info, "ZRBKP_VAL_B2B_CLOUD_MODE", ZRPAR::Kind::Bool);
    const bool backupB2b = mode && mode->AsBool();
    const bool serverB2b = ZRPRSS::IsB2bCloud();
    if (backupB2b != serverB2b) {
        if (!serverB2b) ZRPRSS::ThrowRequiredModes(ZRPRSS::kModeB2bCloud);
        ZRPRSS::ThrowUnsupportedModes(ZRPRSS::kModeB2bCloud);
    }

    const ZRPAR::Value* schemaValue = Optional(info, "ZRBKP_VAL_DBSCHEMA_VERSION", ZRPAR::Kind::Long);
    const std::uint64_t schema = schemaValue ? static_cast<std::uint64_t>(schemaValue->AsLong()) : 0;
    // A missing or zero schema marks an older backup, judged by product version alone: a
    // ProdVersion that parses higher than the installed one is refused.
    if (schema == 0) {
        if (current < backed) ThrowLocalizedError(ZRBK::kTextDowngrade);
        flow.backedUpServerVersion = backed;
        return;
    }
    // A backup of this form has ProdVersion set to kHighestVersion, so the schema decides instead.
    // The recorded server version comes from ZRBKP_VAL_ADMSERVER_VERSION, falling back to the
    // parsed ProdVersion.
    if (AcquireDbSchemaVersion() < schema) ThrowLocalizedError(ZRBK::kTextDowngrade);
    const ZRPAR::Value* admVersion = Optional(info, "ZRBKP_VAL_ADMSERVER_VERSION", ZRPAR::Kind::Long);
    flow.backedUpServerVersion = admVersion ? static_cast<std::uint64_t>(admVersion->AsLong()) : backed;
}

}  // namespace ZRBK
