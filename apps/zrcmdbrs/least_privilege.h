// The load tool reads a file that came from a backup folder, which others
// may have written to. Once it has what only root may open (the settings,
// the machine key, the dump file, its sessions), it goes on as the system's
// unprivileged user "nobody", for good: whatever a dump could make it do,
// it does without root's rights.
#pragma once

#include <string>

namespace ZRCMDBRS {

// Switches every thread to "nobody" (groups dropped, no way back, no
// privileges gained by exec) and keeps dying with the parent. Returns the
// account the tool now runs as; a tool that does not run as root stays as
// it is.
std::string GiveUpRootPrivileges();

}  // namespace ZRCMDBRS
