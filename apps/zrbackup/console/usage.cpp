#include "console/usage.h"

#include <cstdio>

namespace ZRBK {

std::string UsageText() {
    return R"(zrbackup - backup utility of the Orvanta Fleetdesk Administration Server (OrvantaWorks)

Backs up the Administration Server data, including its database, to a folder,
or restores the data from a folder.

Usage:
  zrbackup -path BACKUP_PATH
           [-linux_path=LINUX_PATH]
           [-logfile LOGFILE] [-use_ts]|[-restore] [-password PASSWORD] [-online]

  BACKUP_PATH   The backup folder. A relative path is taken from the current
                folder. When the database server runs on another computer,
                give a network folder that both computers can reach, such as
                //fileserver/backups.
  LINUX_PATH    The same folder as the database server's computer sees it,
                when the database server runs on another Linux computer.
  LOGFILE       A file that the progress lines are appended to. Without it
                they go to standard output.
  PASSWORD      The password that protects the sensitive data in the backup
                (certificates, keys and stored passwords). Without it the
                utility asks for it twice; leave both answers empty to use
                no password.
  -use_ts       Back up into a new folder
                BACKUP_PATH/zrbackupYYYY-MM-DD#HH-MM-SS.
  -restore      Restore from an existing backup folder; -use_ts is ignored.
  -online       Back up with the least time offline: the data folders are
                read from a volume snapshot. Ignored when restoring.

Examples:
  zrbackup -path /var/backups/fd
  zrbackup -path //fileserver/backups/fd -linux_path=/mnt/backups/fd
  zrbackup -path /var/backups/fd -use_ts -online
  zrbackup -restore -path /var/backups/fd/zrbackup2024-05-01#10-00-00
  zrbackup -restore -path //fileserver/backups/fd -linux_path=/mnt/backups/fd)";
}

void PrintUsage() {
    std::fputs((UsageText() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace ZRBK
