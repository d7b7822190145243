/*
 * Moves settings sections in both directions between a settings storage and the server-info tree
 * flow.pSrvInfo. ProcessSections opens one storage per kind and passes each table row to
 * ProcessSection. At backup, it stores a filtered copy of the section under the kind's key in the
 * tree. At restore, it reads that copy back, cleans the storage as the backup's recorded section
 * list says, and writes the copy. The kind index selects the tree key, the recorded list and the
 * storage, so all three must agree. At restore, the recorded lists must already have been filled
 * from the file.
 */
#include "settings/sections.h"

#include <cstring>

#include "prss/storage.h"
#include "settings/section_tables.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// Any kind other than 0 or 1 maps to the third key.
const char* SrvInfoKeyOfKind(int kind) {
    return kind == 0 ? "ZRBQP_ServerSettings" : kind == 1 ? "ZRBQP_ServerSettingsPriv" : "ZRBQP_NagentSettingsPriv";
}

// Same mapping as SrvInfoKeyOfKind, but over the lists FlowData holds; at restore these come from
// the file, not from the built-in tables.
const ZRBK::SectionList& BackupListOfKind(const FlowData& flow, int kind) {
    return kind == 0 ? flow.sectionsSs : kind == 1 ? flow.sectionsAdmPriv : flow.sectionsNagPriv;
}

void BackupSection(FlowData& flow, ZRPRSS::SettingsStorage& storage, const ZRBK::SectionEntry& row, int kind) {
    // A list holding only the terminator means nothing to copy, so the section is left out of the
    // tree entirely. A null list, by contrast, means all values.
    if (row.values && !row.values[0]) return;
    ZRPAR::ParamsPtr section;
    // A failed read is only reported. section stays null, and an empty Params is stored below, so
    // the tree still gets the key with no values.
    try {
        section = storage.Read(row.product, row.version, row.section);
    } catch (const ZRSTD::Error& e) {
        ZRSTD::SayFailure2(5, e, "ZRBACKUP", "ProcessSection");
    }
    auto copy = ZRPAR::Params::Create();
    if (section) CopyValues(*copy, *section, row.values);
    // The copy is stored under the kind key, then the section name. A second row with the same
    // section replaces the first one's copy.
    ZRPAR::ReplaceValue(*flow.pSrvInfo, {SrvInfoKeyOfKind(kind)}, row.section, copy);
}

void RestoreSection(FlowData& flow, ZRPRSS::SettingsStorage& storage, const ZRBK::SectionEntry& row, int kind) {
    ZRPAR::ParamsPtr backedUp;
    try {
        // If the tree lacks the section, the error thrown here is caught below and backedUp stays
        // null; the section is still created, cleaned and written with no values.
        const ZRPAR::Value* v = ZRPAR::GetValue(*flow.pSrvInfo, {SrvInfoKeyOfKind(kind)}, row.section);
        if (!v) ZRSTD::ThrowError("ZRPAR", ZRPAR::kErrorNotFound, {row.section});
        backedUp = v->AsParams(row.section);
    } catch (const ZRSTD::Error& e) {
        ZRSTD::SayFailure2(5, e, "ZRBACKUP", "ProcessSection");
        ZRSTD::SayFailure2(1, e, "ZRBACKUP", "ProcessSection");
    }
    // The built-in table's list decides what is written, not the backup's.
    auto values = ZRPAR::Params::Create();
    if (backedUp) CopyValues(*values, *backedUp, row.values);

    // Parent levels are created first so that each level exists before the section is created
    // under it.
    storage.CreateIfMissing(row.product, "", "");
    storage.CreateIfMissing(row.product, row.version, "");
    storage.CreateIfMissing(row.product, row.version, row.section);

    // Linear search of the recorded list by exact product, version and section text; the first
    // match wins.
    const ZRBK::SectionEntry* listed = nullptr;
    for (const auto& entry : BackupListOfKind(flow, kind)) {
        if (std::strcmp(entry.product, row.product) == 0 && std::strcmp(entry.version, row.version) == 0 &&
            std::strcmp(entry.section, row.section) == 0) {
            listed = &entry;
            break;
        }
    }
    // A section that is not in the backup's list is not cleaned, but the Update below still writes
    // whatever values were copied.
    if (!listed) {
        ZRSTD::Trace(4, "ZRBACKUP", "Nothing to do");
    } else if (!listed->values) {
        ZRSTD::Trace(4, "ZRBACKUP", "Clean completely section {}-{}-{}", row.product, row.version, row.section);
        storage.Delete(row.product, row.version, row.section);
        storage.CreateIfMissing(row.product, row.version, row.section);
    } else {
        // The listed names are collected into a Params that DeleteValues takes as the names to
        // remove; other values in the section survive.
        ZRPAR::Params names;
        for (auto* p = listed->values; *p; ++p) names.Replace(*p, false);
        ZRPAR::LogParams2(4, "pDeletePar see below: ", names);
        storage.DeleteValues(row.product, row.version, row.section, names);
    }
    // Writes the copy filtered by the built-in list. For example, if the backup holds two of
    // ZRSRV_HOST_STATUS's three names, only those two are written.
    storage.Update(row.product, row.version, row.section, *values);
}

}  // namespace

// With null names, every value is cloned. Otherwise the names are walked up to nullptr, names
// absent from source are skipped, and Replace overwrites any value destination already has.
void CopyValues(ZRPAR::Params& destination, const ZRPAR::Params& source, const char* const* names) {
    if (!names) {
        for (const auto& [name, value] : source.Values()) destination.Replace(name, value.Clone());
        return;
    }
    for (auto* p = names; *p; ++p)
        if (const ZRPAR::Value* v = source.Find(*p)) destination.Replace(*p, v->Clone());
}

void ProcessSection(const BackupPlace& place, FlowData& flow, ZRPRSS::SettingsStorage& storage,
                    const ZRBK::SectionEntry& row, int kind) {
    ZRSTD::Trace(4, "ZRBACKUP", "Make clean for section {}-{}-{}", row.product, row.version, row.section);
    // The direction depends only on place.restore.
    if (place.restore)
        RestoreSection(flow, storage, row, kind);
    else
        BackupSection(flow, storage, row, kind);
}

// The pass index doubles as the kind. The first path is flow.wstrSettingsStoragePath, which
// OpenSettingsStorage sets, so that call must come first.
void ProcessSections(const BackupPlace& place, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "ProcessSections");
    struct Pass {
        std::string path;
        std::span<const ZRBK::SectionEntry> rows;
    } passes[] = {
        {flow.wstrSettingsStoragePath, ServerStorageSections()},
        {ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion), AdmPrivSections()},
        {ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion), NagPrivSections()},
    };
    for (int kind = 0; kind < 3; ++kind) {
        // Opened read-write and created if missing, even at backup; each storage lives only for
        // its own pass.
        auto storage = ZRPRSS::CreateSettingsStorage(passes[kind].path, ZRPRSS::kCreateIfMissing,
                                                     ZRPRSS::kAccessReadWrite);
        for (const auto& row : passes[kind].rows) ProcessSection(place, flow, *storage, row, kind);
    }
}

}  // namespace ZRBK
