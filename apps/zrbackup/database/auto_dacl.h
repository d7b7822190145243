// Gives the database server's account access to a folder for as long as
// the guard lives, so that the server can write a backup file into it or
// read one from it, and puts the folder's access lists back afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ZRBK {

// The server flag naming the account the database server runs as.
inline constexpr const char* kDbServerAccountSetting = "ZRBACKUP_DbServerAccount";
inline constexpr const char* kDefaultDbServerAccount = "mysql";

// The account the database server runs as (the server flag, else "mysql").
std::string DatabaseServerAccount();

// POSIX access lists: the account gets a named entry (read, write and
// search on folders, read and write on files) on the folder, on everything
// below it, and in the folders' default lists so that what the database
// server creates stays reachable to it. Nobody else gains anything. The
// destructor puts every saved list back and takes the account's entry off
// what was created meanwhile.
class CAutoDACL {
public:
    explicit CAutoDACL(const std::string& folder);
    ~CAutoDACL();
    CAutoDACL(const CAutoDACL&) = delete;
    CAutoDACL& operator=(const CAutoDACL&) = delete;

private:
    struct Saved;
    void Grant(const std::string& path, bool directory);
    void RestoreSaved() noexcept;
    void RemoveFromNew() noexcept;

    std::string m_folder;
    uid_t m_uid;
    std::vector<Saved> m_saved;
};

}  // namespace ZRBK
