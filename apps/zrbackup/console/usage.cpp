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
           [-logfile LOGFILE] [-use_ts]|[-restore]
           [-password PASSWORD | -password_file FILE | -password_stdin]
  zrbackup -verify -path BACKUP_PATH [-password PASSWORD | ...]
  zrbackup -rollback

  BACKUP_PATH   The backup folder. A relative path is taken from the current
                folder. When the database server runs on another computer,
                give a network folder that both computers can reach, such as
                //fileserver/backups.
  LINUX_PATH    The same folder as the database server's computer sees it,
                when the database server runs on another Linux computer.
  LOGFILE       A file that the progress lines are appended to. Without it
                they go to standard output.
  PASSWORD      The password that protects the sensitive data in the backup
                (certificates, keys and stored passwords) and signs its
                manifest. Without it the utility asks for it twice; leave
                both answers empty to use no password. Other users can see a
                command line: in scripts, use -password_file or
                -password_stdin instead.
  -password_file FILE
                Read the password from the first line of FILE, which must
                be readable by its owner only (chmod 600).
  -password_stdin
                Read the password from the first line of standard input.
  -use_ts       Back up into a new folder
                BACKUP_PATH/zrbackupYYYY-MM-DD#HH-MM-SS.
  -restore      Restore from an existing backup folder; -use_ts is ignored.
                The whole backup is checked before anything is written; if
                the restore fails later, the installation is put back as it
                was.
  -verify       Check a backup folder without restoring it: its manifest,
                every file's size and hash, the password, the database file.
  -rollback     Put back the installation as it was before the last
                restore (after a restore that was interrupted, or to undo
                it).

The exit status is 0 when the run succeeded, else the run's result code.

Examples:
  zrbackup -path /var/backups/fd
  zrbackup -path //fileserver/backups/fd -linux_path=/mnt/backups/fd
  zrbackup -path /var/backups/fd -use_ts -password_file /etc/zrbackup/password
  zrbackup -restore -path /var/backups/fd/zrbackup2024-05-01#10-00-00
  zrbackup -restore -path //fileserver/backups/fd -linux_path=/mnt/backups/fd
  zrbackup -verify -path /var/backups/fd/zrbackup2024-05-01#10-00-00)";
}

void PrintUsage() {
    std::fputs((UsageText() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace ZRBK
