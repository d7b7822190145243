// Gives the database server's account access to the backup folder and the
// database file for as long as the guard lives, so that a database server
// that writes or reads the file itself (SQL Server) can, and puts the access
// lists back afterwards. Nothing else changes: not the other entries of the
// folder, not the modes, nobody else's rights.
#pragma once

#include <sys/types.h>

#include <string>

namespace ZRBK {

// The server flag naming the account the database server runs as.
inline constexpr const char* kDbServerAccountSetting = "ZRBACKUP_DbServerAccount";
inline constexpr const char* kDefaultDbServerAccount = "mysql";

// The account the database server runs as (the server flag, else "mysql").
std::string DatabaseServerAccount();

// POSIX access lists, changed through descriptors opened without following
// links: the account gets a named entry (read, write, search) on the
// folder and in its default list (so the file the server creates is
// reachable to it), and read and write on the database file when it
// exists. The lists found are recorded first in <root>/run/acl-grant; the
// destructor puts them back, takes the account's entry off the file the
// server created, and removes the record. A run killed meanwhile leaves the
// record: the next run puts the lists back (UndoLeftoverGrant).
class CAutoDACL {
public:
    CAutoDACL(const std::string& folder, const std::string& file);
    ~CAutoDACL();
    CAutoDACL(const CAutoDACL&) = delete;
    CAutoDACL& operator=(const CAutoDACL&) = delete;

private:
    std::string m_folder;
    std::string m_file;
    uid_t m_uid;
    bool m_fileExisted;
};

// Puts back the lists a killed run's guard left changed; traced, never fails.
void UndoLeftoverGrant() noexcept;

}  // namespace ZRBK
