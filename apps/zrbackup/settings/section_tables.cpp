/*
 * Holds the built-in tables of settings sections that a backup copies and a restore writes back.
 * Each row names a product, a version, a section and either a nullptr-terminated list of value
 * names or nullptr. A list copies only those values, and nullptr copies every value of the
 * section. The three functions at the end hand the tables out as spans: ProcessSections walks them
 * storage by storage, and BackupSrvInfoToFilePrepare records them in the server-info file as the
 * backup's own section lists.
 */
#include "settings/section_tables.h"

#include "prss/storage.h"

namespace ZRBK {
namespace {

// Every row of all three tables uses this one version string for its section.
constexpr const char* kV = "1.0.0.0";

// Only these value names of section "87" are copied. The final nullptr is what CopyValues and
// RestoreSection loop up to, so it must stay the last entry.
const char* const k87Values[] = {
    "ZRSRV_SP_REMOTE_CONNECT_TIMEOUT", "ZRSRV_SP_REMOTE_SNDRCV_TIMEOUT", "ZRSRV_SP_REMOTE_UNICAST_TIMEOUT",
    "ZRSRV_SP_LOCAL_CONNECT_TIMEOUT", "ZRSRV_SP_LOCAL_SNDRCV_TIMEOUT", "ZRSRV_ANY_SCAN_ENABLED",
    "ZRSRV_NET_SCAN_ENABLED", "ZRSRV_SP_FASTUPDATENET_PERIOD", "ZRSRV_SP_FULLUPDATENET_PERIOD", "ZRSRV_SP_SCAN_AD",
    "ZRSRV_AD_SCAN_ENABLED", "ZRSRV_SP_SCAN_AD_AREA", "ZRSRV_SP_DPNS_PERIOD", "ZRSRV_SP_DPNS_ENABLE",
    "ZRSRV_SP_SYNC_LIFETIME", "ZRSRV_SP_SYNC_LOCKTIME", "ZRSRV_SP_SERVER_PORTS_ARRAY",
    "ZRSRV_SP_SERVER_SSL_PORTS_ARRAY", "ZRSRV_SP_SERVER_ZQLWNGT_PORTS_ARRAY",
    "ZRSRV_SP_SERVER_ZQLWNGT_EMBEDDED_PORTS_ARRAY", "ZRSRV_SP_SERVER_OAPI_PORTS_ARRAY",
    "ZRSRV_SP_SERVER_OAPI_TUNNEL_PORTS_ARRAY", "ZRSRV_SP_OPEN_ZQLWNGT_PORT", "ZRSRV_SP_OPEN_ZQLWNGT_EMBEDDED_PORT",
    "ZRSRV_SP_OPEN_OAPI_PORT", "ZRSRV_SP_SERVER_OAPI_TUNNEL_PORT_OPEN", "ZRSRV_SP_INSTANCE_ID",
    "ZRSRV_SP_SERVERID_DPE", "ZREVP_MAX_EVENTS_TO_SEND_PER_PERIOD", "ZREVP_TEST_PERIOD_TO_SEND_EVENTS",
    "ZREVP_MAX_VIRUS_EVENTS_FOR_OUTBREAK", "ZREVP_MAX_VIRUS_EVENTS_FOR_OUTBREAK_E",
    "ZREVP_MAX_VIRUS_EVENTS_FOR_OUTBREAK_P", "ZREVP_TEST_PERIOD_TO_OUTBREAK", "ZREVP_TEST_PERIOD_TO_OUTBREAK_E",
    "ZREVP_TEST_PERIOD_TO_OUTBREAK_P", "ZRSRV_SP_MAX_EVENTS_IN_DB", "ZRSRV_SSLMOBILE_SERVER_ADDRESS",
    "ZRSRV_WS_SERVER_PACKAGES_PORTS", "ZRSRV_WS_SERVER_MDM_PROFILES_PORTS",
    "ZRSRV_SP_REMOVED_HOSTS_EVENTS_DEDALINE_MIN", "ZRSRV_CONN_LOG_ENABLED", "ZRSRV_ROLES_SYNC_ENABLED", nullptr};

// Three names plus the terminator. At restore only these names are deleted and rewritten; other
// values of ZRSRV_HOST_STATUS in the storage stay as they are.
const char* const kHostStatusValues[] = {"ZRSRV_VISIBILITY_TIMEOUT", "ZRSRV_HSTSTAT_CRITICAL",
                                         "ZRSRV_HSTSTAT_WARNING", nullptr};

// Twelve names plus the terminator. The other values of ZRSRV_MASTER_SRV are neither saved at
// backup nor touched at restore.
const char* const kMasterSrvValues[] = {
    "ZRSRV_MASTER_SRV_USE", "ZRSRV_MASTER_SRV_SSL_CERT", "ZRSRV_MASTER_SRV_ADDR", "ZRSRV_MASTER_SRV_PORTS",
    "ZRSRV_MASTER_HDS_ADDR", "ZRSRV_MASTER_HDS_PORTS", "ZRSRV_MASTER_HDS_CA", "ZRSRV_MASTER_SRV_PROXYHOST_USE",
    "ZRSRV_MASTER_SRV_PROXYHOST_LOCATION", "ZRSRV_MASTER_SRV_PROXYHOST_LOGIN", "ZRSRV_MASTER_SRV_PROXYHOST_PASSWORD",
    "ZRSRV_MASTER_SRV_PASSIVE_SLAVE", nullptr};

// A list with one name: the Packages section contributes only this value.
const char* const kPackagesValues[] = {"PackagesCstmHttpFqdn", nullptr};

// Rows with nullptr are copied whole, and at restore they are cleaned completely before being
// written. Sections are processed in row order.
const ZRBK::SectionEntry kServerStorage[] = {
    {ZRPRSS::kServerProduct, kV, "ZRSRV_CONSRVINIT", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_CONSRVUPGRADE", nullptr},
    {ZRPRSS::kServerProduct, kV, "87", k87Values},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_HOST_STATUS", kHostStatusValues},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_MASTER_SRV", kMasterSrvValues},
    {ZRPRSS::kServerProduct, kV, "CISCO_NAC", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZREVP_NF_SECTION", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_NETSIZE_SECTION", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_PKG_ANDROID_CERT_SECTION", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_PROXY_SECTION", nullptr},
    {ZRPRSS::kServerProduct, kV, "OSNPROXY_SETTINGS", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRCMWEB_CSTM_CERT", nullptr},
    {ZRPRSS::kServerProduct, kV, "Packages", kPackagesValues},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_UMDM_APK_KEYSTORE_SECTION", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_TR_CSTM_MOBILE_SECTION", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_TR_CSTM_EMBEDDED_SECTION", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_TRANSPORT_SETTINGS", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_EXTAUD_SETTINGS", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_ZRCLOUD", nullptr},
    {ZRPRSS::kServerProduct, kV, "Notification", nullptr},
    {ZRPRSS::kServerProduct, kV, "ZRSRV_DPE_SETTINGS", nullptr},
};

// The same section name ZRAG_TSID_2_ACTION_ID also appears in kNagPriv. The two rows are told
// apart by product and by the storage each table is processed against.
const ZRBK::SectionEntry kAdmPriv[] = {
    {ZRPRSS::kServerProduct, kV, "ZRAG_TSID_2_ACTION_ID", nullptr},
    {ZRPRSS::kServerProduct, kV, "FileCatSection", nullptr},
    {ZRPRSS::kServerProduct, kV, "OSNPROXY_SETTINGS_EXT", nullptr},
    {ZRPRSS::kServerProduct, kV, "OSNPROXY_MASTER_SETTINGS", nullptr},
};

// All rows name the agent product, unlike the other two tables.
const ZRBK::SectionEntry kNagPriv[] = {
    {ZRPRSS::kAgentProduct, kV, "ZRAG_TSID_2_ACTION_ID", nullptr},
    {ZRPRSS::kAgentProduct, kV, "OSNPROXY_MASTER_SETTINGS", nullptr},
    {ZRPRSS::kAgentProduct, kV, "OSNPROXY_KEY_STORAGE", nullptr},
    {ZRPRSS::kAgentProduct, kV, "OSNPROXY_SETTINGS_LIST", nullptr},
    {ZRPRSS::kAgentProduct, kV, "OSNPROXY_MASTER_PROXY_SETTINGS", nullptr},
};

}  // namespace

// The arrays have static storage duration, so the returned spans stay valid for the whole program;
// their sizes come from the array bounds.
std::span<const ZRBK::SectionEntry> ServerStorageSections() { return kServerStorage; }
std::span<const ZRBK::SectionEntry> AdmPrivSections() { return kAdmPriv; }
std::span<const ZRBK::SectionEntry> NagPrivSections() { return kNagPriv; }

}  // namespace ZRBK
