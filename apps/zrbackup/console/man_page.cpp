/*
 * Generates the roff manual page and a bash completion script from OptionTable, the usage texts
 * and ResultCodeTable, so the help, the page and the completion list the same options.
 * Preformatted and Tagged wrap text in roff requests, always passing it through RoffText first.
 * OptionList picks table entries in table order, and KindOfValue sorts an option's value into a
 * folder, a file or a word by its placeholder. BashCompletion turns those kinds into case branches
 * of a shell function.
 */
#include "console/man_page.h"

#include <algorithm>

#include "console/command_line.h"
#include "common/result_code.h"
#include "console/usage.h"
#include "std/paths.h"
#include "std/roff.h"

namespace ZRBK {
namespace {

using ZRSTD::RoffText;

// .nf turns off filling, so each line stays a line of its own, as a command must; .fi turns
// filling back on for the text after it.
std::string Preformatted(const std::vector<std::string>& lines) {
    std::string out = ".PP\n.nf\n";
    for (const auto& line : lines) out += RoffText(line) + "\n";
    return out + ".fi\n";
}

// .TP puts the bold tag on a line of its own and indents the text under it; this shape is used for
// options, result codes, files and variables.
std::string Tagged(const std::string& tag, const std::string& text) {
    return ".TP\n.B " + RoffText(tag) + "\n" + RoffText(text) + "\n";
}

// pick sees every table entry once; the chosen ones keep the table's order.
template <typename Pick>
std::string OptionList(Pick pick) {
    std::string out;
    for (const auto& o : OptionTable())
        if (pick(o)) out += Tagged(OptionSyntax(o), o.help);
    return out;
}

// What a value of the option is on the computer that runs zrbackup: a
// folder, a file, or something to type.
enum class ValueKind { kWord, kFolder, kFile };

ValueKind KindOfValue(const OptionInfo& o) {
    // An option with no value, or one that takes its value inside its name, gives no separate word
    // to complete.
    if (o.values == OptionValues::kNone || o.values == OptionValues::kInName) return ValueKind::kWord;
    const std::string placeholder = o.placeholder;
    // Only the placeholder text decides: "BACKUP_PATH" is a folder, "FILE" and "LOGFILE" are
    // files, and any other placeholder is a word to type.
    if (placeholder == "BACKUP_PATH") return ValueKind::kFolder;
    if (placeholder == "FILE" || placeholder == "LOGFILE") return ValueKind::kFile;
    return ValueKind::kWord;
}

}  // namespace

std::string ManPage(const std::string& version) {
    const UsageParts& usage = Usage();
    const std::string root = ZRSTD::kDefaultSuiteRoot;
    // The .TH fields are the title, section 1, an empty date, the source "zrbackup" followed by
    // the version, and the manual's name.
    std::string page = ".TH ZRBACKUP 1 \"\" \"" + RoffText("zrbackup " + version) + "\" \"User Commands\"\n";
    // Options are copied from the page into shells: no hyphenation, no
    // stretched blanks.
    page += ".nh\n.ad l\n";
    page += ".SH NAME\n" + RoffText(usage.title) + "\n";
    page += ".SH SYNOPSIS\n" + Preformatted(usage.synopsis);
    page += ".SH DESCRIPTION\n" + RoffText(usage.summary) + "\n";
    page += ".PP\n" +
            RoffText("The installation is found through ZRSUITE_ROOT. The program runs as root; members of the "
                     "group zradmins run it with sudo (sudo zrbackup ...), which resets the environment, so that "
                     "it works on the default installation. Started without -path, -cloudname, -verify, -rollback or -? "
                     "on a desktop (X11 or Wayland), it opens its wizard instead: the program zrbackup-wizard of the "
                     "package of the same name, from the folder of zrbackup itself.") +
            "\n";
    page += ".SH OPTIONS\n" + RoffText("An option starts with \"-\"; a \"/\" begins a path. Names are compared exactly, "
                                       "case included; a later occurrence of an option overwrites an earlier one.") +
            "\n";
    // Two passes over the one table: options shown by -? come first, the rest go under "Further
    // options".
    page += OptionList([](const OptionInfo& o) { return o.inUsage; });
    page += ".SS Further options\n" +
            RoffText("For the server's scheduler, for protected passwords and for tracing; -? does not show them.") +
            "\n";
    page += OptionList([](const OptionInfo& o) { return !o.inUsage; });
    page += ".SH EXIT STATUS\n" + RoffText(usage.exitStatus) + "\n";
    // Each result code becomes a tag of its number and name, with its meaning as the text.
    for (const auto& c : ZRBK::ResultCodeTable()) page += Tagged(std::to_string(c.code) + " " + c.name, c.meaning);
    page += ".PP\n" +
            RoffText("A scheduled run finds the same outcome in the file of -rsltfile. The result codes are listed in "
                     "console.md, installed with the program's documentation.") +
            "\n";
    page += ".SH SCHEDULED BACKUPS\n" +
            RoffText("The units zrbackup@.service and zrbackup@.timer back up, once a day, into the folder that the "
                     "instance's name gives (made with systemd-escape --path). The password is read from "
                     "/etc/zrbackup/password, which only root may read; it is never on a command line or in the "
                     "unit's environment. For a daily backup into /var/backups/fd:") +
            "\n";
    // The C++ "\\n" leaves a backslash and an n in the line, which the shell's printf turns into
    // the newline after the password.
    page += Preformatted({"install -d -m 0700 /etc/zrbackup /var/backups/fd",
                          "( umask 077; read -rsp 'Backup password: ' pw; printf '%s\\n' \"$pw\" > /etc/zrbackup/password )",
                          "systemctl enable --now zrbackup@$(systemd-escape --path /var/backups/fd).timer"});
    page += ".PP\n" +
            RoffText("Each run makes a new time-stamped folder; old ones are not removed. A run that fails leaves its "
                     "service failed (systemctl status, systemctl --failed), and its lines are in the journal "
                     "(journalctl -u 'zrbackup@*'), failures at priority err.") +
            "\n";
    page += ".SH SQL SERVER\n" +
            RoffText("A database on SQL Server is written and read by the database server itself. A server on Linux is "
                     "given the folder's path (or the one of -linux_path=); a server on Windows is given the folder as "
                     "it names it: a //host/share folder, a folder on a CIFS/SMB mount (as the mount's source share), "
                     "or the run's temporary share; any other folder is refused before the server is given anything.") +
            "\n.PP\n" +
            RoffText("The temporary share (server flag ZRBACKUP_DisableAI=0) is made by this computer's Samba server "
                     "through a file its configuration includes (server flag ZRBACKUP_SambaInclude) and only the "
                     "database server and its replicas or mirroring partner may reach it. When Samba is a member of "
                     "the server's Active Directory domain (security = ads) it admits the SQL Server service's account "
                     "(server flag ZRBACKUP_ShareAccount=DOMAIN\\account, default the computer accounts "
                     "DOMAIN\\HOST$); otherwise it admits guests, which Windows 10 1709, Windows Server 2019 and later "
                     "refuse unless their administrator enables insecure guest logons and does not require SMB "
                     "signing, and says so with ZRBACKUP_ShareGuestAllowed=1. Where neither can work the run is "
                     "refused before anything is written.") +
            "\n.PP\n" +
            RoffText("The login needs BACKUP DATABASE on the database for a backup (db_owner), and for a restore "
                     "dbcreator or ownership of the database, ALTER on it and VIEW ANY DEFINITION; a database in an "
                     "availability group also needs ALTER ANY AVAILABILITY GROUP and BACKUP LOG on every replica. A "
                     "member of sysadmin has all of them; a login without them is told which are missing before "
                     "anything changes. An empty login logs in with the Kerberos ticket of the account the program "
                     "runs as, with the server named by its full DNS name.") +
            "\n.PP\n" +
            RoffText("The whole session is encrypted and the server's certificate checked against the server flag "
                     "ZRDBADO_CaFile (or the connection's ZRDBCON_CAFILE), else the system's authorities; "
                     "ZRDBADO_TrustServerCertificate=1 takes a self-signed certificate unchecked, "
                     "ZRDBADO_UseEncryption=0 encrypts the login only. A named instance (host\\name) without a port "
                     "is looked up through the server's browser service (UDP 1434). See database.md, installed with "
                     "the program's documentation.") +
            "\n";
    page += ".SH ENVIRONMENT\n" +
            Tagged("ZRSUITE_ROOT", "The folder of the installation (default " + root + ").");
    page += ".SH FILES\n";
    page += Tagged("$ZRSUITE_ROOT/log/events.jsonl",
                   "The start and the outcome of every run, one JSON object a line; the same texts go to syslog.");
    page += Tagged("$ZRSUITE_ROOT/log/zrbackup.trace.log", "The trace, when -tl asks for one and -tf names no other file.");
    page += Tagged("$ZRSUITE_ROOT/run/zrbacklup-mutex.lock", "The lock that lets one run at a time work on the installation.");
    page += Tagged("/etc/zrbackup/password", "The password of the scheduled backups, readable by root only.");
    page += Tagged("/etc/sudoers.d/zrbackup", "Lets members of zradmins run zrbackup as root with sudo.");
    page += ".SH EXAMPLES\n" + Preformatted(usage.examples);
    // .BR sets the name in bold and the section after it in roman.
    page += ".SH SEE ALSO\n.BR zrsuite (1),\n.BR systemd.timer (5),\n.BR journalctl (1),\n.BR logrotate (8)\n";
    return page;
}

std::string BashCompletion() {
    std::string options, folders, files, words;
    // Keeps each list space-separated with no leading blank, so it works both as a compgen -W word
    // list and, after alternatives, as a case pattern.
    auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : " ") + item; };
    for (const auto& o : OptionTable()) {
        const std::string name = std::string("-") + o.name;
        add(options, name);
        switch (KindOfValue(o)) {
            case ValueKind::kFolder: add(folders, name); break;
            case ValueKind::kFile: add(files, name); break;
            case ValueKind::kWord:
                // An option of kOne or kAny whose value is a word goes into a branch that offers
                // nothing, so no option name is proposed where a value belongs; an option that
                // takes no value is left out, so the next word completes options again.
                if (o.values == OptionValues::kOne || o.values == OptionValues::kAny) add(words, name);
                break;
        }
    }
    // Turns a space-separated list into a case pattern: "-a -b" becomes "-a|-b".
    auto alternatives = [](std::string list) {
        std::replace(list.begin(), list.end(), ' ', '|');
        return list;
    };
    // "-linux_path=" splits at "=" in bash: its value is the word after "=",
    // a path on the database server's computer, so nothing is offered.
    std::string script =
        "# bash completion for zrbackup, made from its option table\n"
        "_zrbackup()\n"
        "{\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    COMPREPLY=()\n"
        "    case $prev in\n";
    // After these options, names from the disk: folders (-d) or files (-f).
    auto paths = [&](const std::string& list, const char* kind) {
        // An empty list adds no branch at all.
        if (list.empty()) return;
        script += "        " + alternatives(list) +
                  ")\n"
                  "            compopt -o filenames 2>/dev/null\n"
                  "            mapfile -t COMPREPLY < <(compgen " + kind + " -- \"$cur\")\n"
                  "            return ;;\n";
    };
    // The switch puts each option into one list only, so the folder and file branches never match
    // the same word.
    paths(folders, "-d");
    paths(files, "-f");
    // The "=" alternative catches the word after "-linux_path=" and offers nothing; any other word
    // gets the option names, and a name ending in "=" is completed without a trailing space, so
    // its value can follow it directly.
    script += "        " + alternatives(words + " =") +
              ")\n"
              "            return ;;\n"
              "    esac\n"
              "    mapfile -t COMPREPLY < <(compgen -W '" +
              options +
              "' -- \"$cur\")\n"
              "    [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace 2>/dev/null\n"
              "    return 0\n"
              "}\n"
              "complete -F _zrbackup zrbackup\n";
    // The script defines _zrbackup and registers it for the command zrbackup with complete -F.
    return script;
}

}  // namespace ZRBK
