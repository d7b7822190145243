// The suite's service settings, kept in the registry stand-in
// (etc/registry.sqlite), section "1093"/"1.0.0.0"/"Services":
//   "NameSuffix"      string  appended to every service name (default empty)
//   "ClusterNode"     bool    this server is a node of a failover cluster
//   "ClusterGroup"    string  the cluster's resource group of the server
//   "ClusterControl"  string  the cluster's control program (default "pcs")
#pragma once

#include <string>

namespace ZRSTDSVC {

inline constexpr const char* kServicesSection = "Services";
inline constexpr const char* kNameSuffix = "NameSuffix";
inline constexpr const char* kClusterNode = "ClusterNode";
inline constexpr const char* kClusterGroup = "ClusterGroup";
inline constexpr const char* kClusterControl = "ClusterControl";

// A string value of the section, `def` when the registry, the section or
// the value is missing.
std::string LoadServiceSetting(const char* name, const std::string& def);

// The suite's name suffix, appended to service names.
std::string GetSuffix();
}  // namespace ZRSTDSVC

// True when this server is a node of a failover cluster.
bool ZRSTD_StIfCluster();
