// The running Samba server (smbd) of this computer, through its own tools
// ("smbcontrol", "testparm", "net"), each started with an argument vector
// and given the configuration file smbd reads. Two ways to share a folder:
// a user share ("net usershare"), where smbd allows user shares, or a file
// that smbd's configuration includes and that belongs to this program (a
// "private include"), which can also limit the share to one host and
// change how smbd treats guests.
#pragma once

#include <string>
#include <vector>

namespace ZRBKP_FFS {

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

// A user share for guests, read-only or writable.
void AddUserShare(const SambaSetup& samba, const std::string& name, const std::string& folder,
                  const std::string& remark, bool readOnly);
void DeleteUserShare(const SambaSetup& samba, const std::string& name);
bool UserShareExists(const SambaSetup& samba, const std::string& name);

// A share section of the private include: guests only, limited to the
// given addresses.
std::string IncludeShareSection(const std::string& name, const std::string& folder, const std::string& remark,
                                const std::vector<std::string>& allowedAddresses, bool readOnly);

// The addresses a host name stands for (numeric); raises when there are none.
std::vector<std::string> AddressesOf(const std::string& host);

}  // namespace ZRBKP_FFS
