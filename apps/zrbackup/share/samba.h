// The running Samba server (smbd) of this computer, through its own tools
// ("smbcontrol", "testparm", "net"), each started with an argument vector
// and given the configuration file smbd reads. A folder is shared through a
// file that smbd's configuration includes and that belongs to this program
// (a "private include"), which can limit the share to some hosts and
// accounts and change how smbd treats guests. (User shares, "net
// usershare", cannot be limited to hosts; one that an earlier version left
// is still removed.)
#pragma once

#include <string>
#include <vector>

namespace ZRBK {

struct SambaSetup {
    std::string config;   // smbd's configuration (server flag "ZRBACKUP_SambaConfig", default /etc/samba/smb.conf)
    std::string include;  // the private include (server flag "ZRBACKUP_SambaInclude"); empty: none
};
SambaSetup CurrentSambaSetup();

// True when smbd answers.
bool SmbdRuns(const SambaSetup& samba);
// The value of a parameter of smbd's configuration as smbd reads it
// ("map to guest" -> "Bad User").
std::string SambaParameter(const SambaSetup& samba, const std::string& name);
// smbd reads its configuration again (raises when it cannot be told).
void ReloadSmbd(const SambaSetup& samba);

void DeleteUserShare(const SambaSetup& samba, const std::string& name);
bool UserShareExists(const SambaSetup& samba, const std::string& name);

// Whom a share admits: guests only (no accounts), or these accounts of the
// domain ("DOMAIN\name"), whose files then belong to `fileOwner`.
struct ShareUsers {
    std::vector<std::string> accounts;
    std::string fileOwner;
};

// A share section of the private include, limited to the given addresses.
std::string IncludeShareSection(const std::string& name, const std::string& folder, const std::string& remark,
                                const std::vector<std::string>& allowedAddresses, const ShareUsers& users,
                                bool readOnly);

// The addresses a host name stands for (numeric); raises when there are none.
std::vector<std::string> AddressesOf(const std::string& host);

}  // namespace ZRBK
