// Gives the database server's account access to a folder for as long as
// the guard lives, so that the server can write a backup file into it or
// read one from it, and puts the folder's access lists back afterwards.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "record/flow_data.h"
#include "request/run_request.h"

namespace ZRBK {

// The server flag naming the account the database server runs as.
inline constexpr const char* kDbServerAccountSetting = "ZRBACKUP_DbServerAccount";

// The account the database server of `dbType` runs as: the server flag,
// else "mysql" for MySQL and "mssql" for SQL Server.
std::string DatabaseServerAccount(int dbType = kDbMySql);

// POSIX access lists: the account gets a named entry (read, write and
// search on folders, read and write on files) on the folder, on everything
// below it, and in the folders' default lists so that what the database
// server creates stays reachable to it. Nobody else gains anything. The
// destructor puts every saved list back and takes the account's entry off
// what was created meanwhile.
class CAutoDACL {
public:
    // kTree: the folder and everything in it, as above. kPassThrough: only
    // search (enter) the folder itself, to reach a folder below it.
    enum class Reach { kTree, kPassThrough };
    CAutoDACL(const std::string& folder, const std::string& account, Reach reach = Reach::kTree);
    ~CAutoDACL();
    CAutoDACL(const CAutoDACL&) = delete;
    CAutoDACL& operator=(const CAutoDACL&) = delete;

    const std::string& Account() const noexcept { return m_account; }

private:
    struct Saved;
    void Grant(const std::string& path, bool directory);
    void RestoreSaved() noexcept;
    void RemoveFromNew() noexcept;

    std::string m_folder;
    std::string m_account;
    Reach m_reach;
    uid_t m_uid;
    std::vector<Saved> m_saved;
};

// The guard that lets the database server work in the backup folder of the
// database step: none when the file passes through the run's temporary
// share, or when SQL Server runs on another computer (its account is none
// of this computer's; it reaches a network folder with its own rights).
std::unique_ptr<CAutoDACL> GrantDbServerAccess(const BackupPlace& place, const FlowData& flow);

}  // namespace ZRBK
