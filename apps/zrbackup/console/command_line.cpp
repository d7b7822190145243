/*
 * Turns the split options into a CommandLine. ReadCommandLine hands each option, in the order
 * given, to CHandler. CHandler finds the option's entry in one static table, checks how many
 * values it has and applies the entry's setter, so a later option overwrites what an earlier one
 * set. CheckCommandLine then refuses combinations that only the whole line reveals. The same table
 * feeds the usage text, the secret test and the typo suggestion. HideSecretArguments uses it to
 * overwrite secret values inside argv itself.
 */
#include "console/command_line.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>

#include "common/messages.h"
#include "loc/localization.h"
#include "pwd/local_protection.h"
#include "std/error.h"

namespace ZRBK {
namespace {

// Both throw a localized ZRSTD error with item as its only argument. The callers in this file pass
// an option name, a missing-value name or a non-secret value.
[[noreturn]] void ThrowMissing(const std::string& item) {
    ZRSTD::ThrowLocError("ZRSTD", ZRSTD::kTextMissingArgument, {item});
}
[[noreturn]] void ThrowUnexpected(const std::string& item) {
    ZRSTD::ThrowLocError("ZRSTD", ZRSTD::kTextUnexpectedArgument, {item});
}

// Every relative backup path becomes absolute here, from the current
// folder: a database server or a tool started elsewhere must see the same
// folder. "./bkp" and "bkp" are the same folder.
std::string AbsoluteBackupPath(const std::string& value) {
    // An empty value stays empty, so CheckCommandLine still sees no path. An absolute path is
    // returned as given, trailing slashes included.
    if (value.empty() || value.front() == '/') return value;
    const std::string rest = value.rfind("./", 0) == 0 ? value.substr(2) : value;
    // With the current folder /home/u, "./bkp/" becomes "/home/u/bkp/" and then "/home/u/bkp".
    // lexically_normal also folds "." and ".." inside the path.
    std::string path = (std::filesystem::current_path() / rest).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A whole base-10 number (a sign allowed); anything else is refused, too
// large a number gives the nearest limit.
std::int32_t WholeNumber(const std::string& value) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    // A value is accepted only when strtoll consumed the whole text and the text ends in a digit.
    // "12x", "" and "-" are refused, while "-3" gives -3.
    if (value.empty() || end != value.c_str() + value.size() || !(std::isdigit(static_cast<unsigned char>(value.back()))))
        ThrowLocalizedError(ZRBK::kTextNumBackupsNotNumber, value);
    constexpr long long lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    // "99999999999" clamps to 2147483647, and "-99999999999" clamps to -2147483648.
    return static_cast<std::int32_t>(n < lo ? lo : n > hi ? hi : n);
}

// "cloudstorkey": hexadecimal text of the locally protected storage key.
ZRSTD::SecureString OpenStorageKey(std::string_view hexText) {
    ZRCMPWD::Bytes sealed;
    // Text that is not hex is reported by the option's name, so the value itself stays out of the
    // message.
    if (!ZRCMPWD::Unhex(hexText, sealed)) ThrowUnexpected("-cloudstorkey");
    ZRCMPWD::Bytes plain = ZRCMPWD::UnprotectData(sealed);
    // The opened key is kept only in the returned SecureString. The intermediate byte buffer goes
    // to ZRCMPWD::Free right after the copy.
    ZRSTD::SecureString key(plain.begin(), plain.end());
    ZRCMPWD::Free(plain);
    return key;
}

using ZRBK::OptionValues;

// One table entry: the option's description, used by the parser and the usage text, and the setter
// that writes its value into a CommandLine. For an option without values the setter gets an empty
// view.
struct Rule {
    OptionInfo info;
    // The value as the user gave it: a secret is copied only into a
    // SecureString, anything else into a plain string.
    std::function<void(CommandLine&, std::string_view)> apply;
};

// Each way of giving the password replaces the ways given before it.
void ForgetPassword(CommandLine& l) {
    // Clears every password source so that only the last one given counts. "-password_file f
    // -password x" leaves just x, with no file.
    l.wstrGivenPswd.Wipe();
    l.bPasswordEncoded = false;
    l.wstrPasswordFile.clear();
    l.bPasswordStdin = false;
    l.bPasswordGiven = false;
}

// The one table of the console's options: what the parser accepts, how a
// missing value is named, which values are secrets, and the text of the
// usage and of docs/console.md.
const std::vector<Rule>& Rules() {
    using V = OptionValues;
    // Accepts the option and leaves the CommandLine unchanged.
    auto ignore = [](CommandLine&, std::string_view) {};
    // Shared by -password and -savecert. An empty value still sets bPasswordGiven.
    auto setPassword = [](CommandLine& l, std::string_view v) {
        ForgetPassword(l);
        l.wstrGivenPswd = ZRSTD::SecureString(v);
        l.bPasswordGiven = true;
    };
    // Built once, on the first call, as a function-local static. CHandler, NearestOption,
    // IsSecretOption and OptionTable all walk it in this order, so where several entries could
    // match, the earlier one decides.
    static const std::vector<Rule> rules = {
        {{"path", V::kOne, "BACKUP_PATH", "BACKUP_PATH", false, true,
          "The backup folder. A relative path is taken from the current folder. When the database server runs on "
          "another computer, give a network folder that both computers can reach, such as //fileserver/backups."},
         // Variables first: "%HOME%/b" is an absolute path.
         [](CommandLine& l, std::string_view v) {
             l.wstrBackupPath = AbsoluteBackupPath(ExpandEnvironmentStrings(std::string(v)));
         }},
        {{"linux_path=", V::kInName, "LINUX_PATH", "BACKUP_LINUX_PATH", false, true,
          "The same folder as the database server's computer sees it, when the database server runs on another "
          "Linux computer. Exactly one \"=\"."},
         ignore},
        {{"password", V::kOne, "PASSWORD", "password", true, true,
          "The password that protects the sensitive data in the backup (certificates, keys and stored passwords) "
          "and signs its manifest; empty means no password. Other users can see a command line: in scripts, use "
          "-password_file or -password_stdin."},
         setPassword},
        {{"savecert", V::kOne, "PASSWORD", "password", true, false, "The same as -password."}, setPassword},
        {{"pswdenc", V::kOne, "HEX", "PASSWORD", true, false,
          "The password in the protected form of this machine (zrsuite protect)."},
         [](CommandLine& l, std::string_view v) {
             ForgetPassword(l);
             // The protected text is stored as given. bPasswordEncoded marks it as that form
             // rather than a plain password.
             l.wstrGivenPswd = ZRSTD::SecureString(v);
             l.bPasswordEncoded = true;
         }},
        {{"password_file", V::kOne, "FILE", "PASSWORD_FILE", false, true,
          "Read the password from the first line of FILE, which must be readable by its owner only (chmod 600)."},
         [](CommandLine& l, std::string_view v) {
             ForgetPassword(l);
             l.wstrPasswordFile = std::string(v);
         }},
        {{"password_stdin", V::kNone, "", "", false, true, "Read the password from the first line of standard input."},
         [](CommandLine& l, std::string_view) {
             ForgetPassword(l);
             l.bPasswordStdin = true;
         }},
        {{"restore", V::kNone, "", "", false, true,
          "Restore from an existing backup folder (-use_ts is ignored). The whole backup is checked before anything "
          "is written; if the restore fails later, the installation is put back as it was."},
         [](CommandLine& l, std::string_view) { l.bRestore = true; }},
        {{"use_ts", V::kNone, "", "", false, true, "Back up into a new folder BACKUP_PATH/zrbackupYYYY-MM-DD#HH-MM-SS."},
         [](CommandLine& l, std::string_view) { l.bUseTs = true; }},
        {{"verify", V::kNone, "", "", false, true,
          "Check a backup folder without restoring it: its manifest, every file's size and hash, the password, the "
          "database file."},
         [](CommandLine& l, std::string_view) { l.bVerify = true; }},
        {{"list", V::kNone, "", "", false, true,
          "List the backups in BACKUP_PATH (or at the top of the cloud storage), one line each: its name, when it "
          "was made, its size, the version that made it, and whether it is complete, partial (a run that did not "
          "finish) or unsigned; with a password, also whether the password opens it. Nothing is locked, stopped or "
          "written."},
         [](CommandLine& l, std::string_view) { l.bList = true; }},
        {{"check", V::kNone, "", "", false, true,
          "Check, without touching a service or writing anything, what this backup or restore checks before it "
          "holds the services: the installation, the run lock, the folder (or the whole backup and the password "
          "for a restore), the database, the settings storages and the free space for the data folders."},
         [](CommandLine& l, std::string_view) { l.bCheck = true; }},
        {{"json", V::kNone, "", "", false, true,
          "Print one JSON document on standard output when the run ends (the progress lines go to standard error): "
          "the outcome, its result code and, with -list or -verify, what was found."},
         [](CommandLine& l, std::string_view) { l.bJson = true; }},
        {{"allow_unsigned", V::kNone, "", "", false, true,
          "Restore (or verify) a backup that has no manifest, made by an older version or with its manifest removed: "
          "nothing then shows that its files are the ones the backup wrote. Without it such a backup is refused. "
          "The restore prints a warning and publishes it as an event."},
         [](CommandLine& l, std::string_view) { l.bAllowUnsigned = true; }},
        {{"rollback", V::kNone, "", "", false, true,
          "Put back the installation as it was before the last restore (after a restore that was interrupted, or to "
          "undo it)."},
         [](CommandLine& l, std::string_view) { l.bRollback = true; }},
        {{"online", V::kNone, "", "", false, true,
          "Online backup: the server's services are held only while the database, the settings and the data "
          "folders are taken at one moment. On a btrfs subvolume the moment is a snapshot, copied while the server "
          "runs; on other local file systems (ext4, XFS, ...) the data folders are copied while the server runs "
          "and, with the services held, only what changed since is copied again. The data folders must lie on one "
          "local file system; anywhere else the backup is refused before the services are touched. To a cloud "
          "storage, the upload too happens while the server runs. Ignored when restoring."},
         [](CommandLine& l, std::string_view) { l.bOnline = true; }},
        {{"seal", V::kNone, "", "", false, true,
          "Store the backup sealed: the database, the settings, the task storages and every data-folder file are "
          "compressed, then encrypted and authenticated under the password, which must be given. The folder then "
          "shows nothing of the server, and a restore or -verify with the password opens every file and refuses "
          "one that was changed before anything is written; without the password, -verify checks only the "
          "structure. Each file is sealed as it is written, so none lies plain in the folder (only the database "
          "file that a SQL Server writes itself is sealed once written). A backup to a cloud storage is always sealed, under the default password when none is given; ignored when restoring, which "
          "reads both forms."},
         [](CommandLine& l, std::string_view) { l.bSeal = true; }},
        {{"logfile", V::kAny, "LOGFILE", "", false, true,
          "Append the progress lines to LOGFILE instead of standard output."},
         ignore},
        {{"task", V::kNone, "", "", false, false, "A scheduled task of the server: no completeness check, never a prompt."},
         [](CommandLine& l, std::string_view) { l.bIsTask = true; }},
        {{"rsltfile", V::kOne, "FILE", "Results path", false, false, "Write the result file."},
         [](CommandLine& l, std::string_view v) { l.wstrResultFile = std::string(v); }},
        {{"numbackups", V::kOne, "N", "numbackups", false, true,
          "With -use_ts: after a successful backup, keep it and the newest N-1 earlier time-stamped backups in "
          "BACKUP_PATH (or at the top of the cloud storage) whose manifest is signed under the same password, and "
          "delete the older ones (0, the default, or a negative N keeps all). Only folders named like time-stamped "
          "backups are touched, never this backup or a newer one, and each one deleted is named on the console. A "
          "folder that does not verify (unsigned, another password, a run that did not finish) is never counted; it "
          "is deleted once it is older than the oldest backup kept."},
         [](CommandLine& l, std::string_view v) {
             // CheckCommandLine tests bNumBackupsGiven, not the value, so even "-numbackups 0"
             // needs -use_ts or -restore.
             l.nBackupsLimit = WholeNumber(std::string(v));
             l.bNumBackupsGiven = true;
         }},
        {{"tl", V::kAny, "N|MODULE=N", "", false, false, "Trace level of every module, or of one (read at start-up)."},
         ignore},
        {{"tf", V::kAny, "FILE", "", false, false, "Trace file (read at start-up)."}, ignore},
        {{"-stp", V::kAny, "", "", false, false, "Accepted and ignored."}, ignore},
        {{"?", V::kNone, "", "", false, true, "Print this text."},
         [](CommandLine& l, std::string_view) { l.bHelp = true; }},
        {{"h", V::kNone, "", "", false, false, "The same as -?."}, [](CommandLine& l, std::string_view) { l.bHelp = true; }},
        {{"-help", V::kNone, "", "", false, false, "The same as -?."},
         [](CommandLine& l, std::string_view) { l.bHelp = true; }},
        {{"-version", V::kNone, "", "", false, false, "Print the version."},
         [](CommandLine& l, std::string_view) { l.bVersion = true; }},
        {{"cloudname", V::kOne, "NAME", "BACKUP_S3_NAME", false, false,
          "Bucket (Amazon S3) or storage account (Azure); makes the run a cloud run. Backups lie below "
          "\"occ-backup/\" in the bucket, or in the container \"occ-backup\" of the storage account."},
         [](CommandLine& l, std::string_view v) { l.wstrS3StorageName = std::string(v); }},
        {{"cloudpath", V::kOne, "PATH", "BACKUP_S3_PATH", false, false, "The backup's folder inside the cloud storage. With -use_ts a backup goes into a new folder "
          "zrbackupYYYY-MM-DD#HH-MM-SS instead."},
         [](CommandLine& l, std::string_view v) { l.wstrS3StoragePath = std::string(v); }},
        {{"cloudlogin", V::kOne, "ID", "BACKUP_S3_LOGIN", false, false, "Access key id (Amazon S3) or subscription (Azure; the storage does not need it)."},
         [](CommandLine& l, std::string_view v) { l.wstrS3StorageLogin = std::string(v); }},
        {{"cloudpass", V::kOne, "HEX", "BACKUP_S3_PASS", true, false,
          "The secret key (Amazon S3), or a shared access signature for Azure when -cloudstorkey is not given: "
          "hexadecimal text of its UTF-8 bytes sealed by local data protection (zrsuite protect --utf8). It is opened "
          "only to sign each request."},
         [](CommandLine& l, std::string_view v) { l.wstrS3StorageProtectedHexPass = ZRSTD::SecureString(v); }},
        {{"cloudstorkey", V::kOne, "HEX", "ZRBKP_BACKUP_S3_STORKEY", true, false,
          "Azure storage account key: hexadecimal text of its UTF-8 bytes sealed by local data protection (zrsuite protect "
          "--utf8)."},
         [](CommandLine& l, std::string_view v) { l.wstrS3StorageStorKey = OpenStorageKey(v); }},
        {{"cloudtype_amazon", V::kNone, "", "", false, false, "The cloud storage is Amazon S3 (the default)."},
         [](CommandLine& l, std::string_view) { l.cloudType = kCloudAmazonS3; }},
        {{"cloudtype_azure", V::kNone, "", "", false, false, "The cloud storage is Azure Blob Storage."},
         [](CommandLine& l, std::string_view) { l.cloudType = kCloudAzure; }},
        {{"cloudresname", V::kOne, "NAME", "BACKUP_S3_RESNAME", false, false, "Azure resource name (accepted; the storage does not need it)."},
         [](CommandLine& l, std::string_view v) { l.wstrS3ResName = std::string(v); }},
        {{"cloudresgroup", V::kOne, "NAME", "BACKUP_S3_RESGROUP", false, false, "Azure resource group (accepted; the storage does not need it)."},
         [](CommandLine& l, std::string_view v) { l.wstrS3ResGroup = std::string(v); }},
        {{"cloudappid", V::kOne, "ID", "BACKUP_S3_APP_ID", false, false, "Azure application id (accepted; the storage does not need it)."},
         [](CommandLine& l, std::string_view v) { l.wstrS3AppID = std::string(v); }},
    };
    return rules;
}

// "linux_path=PATH": the option's name carries its value.
void LinuxPath(CommandLine& line, const std::string& name) {
    // "linux_path" alone has no '=' and counts as a missing value. "linux_path=a=b" is refused,
    // and "linux_path=" gives an empty path.
    const size_t eq = name.find('=');
    if (eq == std::string::npos) ThrowMissing("BACKUP_LINUX_PATH");
    if (name.find('=', eq + 1) != std::string::npos) ThrowUnexpected("-" + name);
    // The value is the rest of the name, used as given. Unlike -path, it is neither expanded nor
    // made absolute.
    line.wstrLinuxBackupPath = name.substr(eq + 1);
}

// The option whose name is nearest to `name` (a typo, a missing "_", a
// "--" too many), or "" when none is near: at most a third of it differs.
std::string NearestOption(const std::string& name) {
    // Leading dashes are dropped and the case is folded, so "--Pasword" is compared as "pasword".
    std::string typed = name;
    while (typed.starts_with("-")) typed.erase(0, 1);
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Edit distance, where an insert, delete or replace each cost 1, kept in a single row. While
    // row i is built, row[j] holds the distance from a's first i characters to b's first j, and
    // diagonal holds the previous row's row[j-1].
    auto distance = [](std::string_view a, std::string_view b) {
        std::vector<size_t> row(b.size() + 1);
        for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (size_t i = 1; i <= a.size(); ++i) {
            size_t diagonal = row[0];
            row[0] = i;
            for (size_t j = 1; j <= b.size(); ++j) {
                const size_t above = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    std::string best;
    // A distance must be below size/3 + 1. "pasword" has 7 letters, so it allows at most 2, and it
    // is 1 from "password".
    size_t bestDistance = typed.size() / 3 + 1;
    for (const auto& rule : Rules()) {
        std::string candidate = rule.info.name;
        // Options hidden from the usage, and the "linux_path=" entry, are never suggested.
        if (!rule.info.inUsage || candidate.ends_with("=")) continue;
        const size_t d = distance(typed, candidate);
        // The comparison is strict, so on a tie the earlier entry in the table is kept.
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}

}  // namespace

// Names are compared exactly, case included, after SplitArguments removed one dash. "--help"
// therefore arrives as "-help" and matches that entry.
void CHandler(CommandLine& line, const std::string& name, const std::vector<ZRSTD::SecureString>& values) {
    // The name is compared whole: "linux_pathology=x" is no "linux_path=".
    if (name == "linux_path" || name.starts_with("linux_path=")) return LinuxPath(line, name);
    for (const auto& rule : Rules()) {
        const OptionInfo& o = rule.info;
        // The kInName entry is skipped here because it was handled above.
        if (o.values == OptionValues::kInName || name != o.name) continue;
        // kOne needs exactly one value, kNone takes none, and kAny takes any number.
        if (o.values == OptionValues::kOne && values.empty()) ThrowMissing(o.missingName);
        if ((o.values == OptionValues::kOne && values.size() > 1) || (o.values == OptionValues::kNone && !values.empty()))
            ThrowUnexpected(o.secret ? "-" + name : std::string(values.front().c_str()));
        // A kAny option receives only its first value, or an empty view when it has none.
        rule.apply(line, values.empty() ? std::string_view() : std::string_view(values.front()));
        return;
    }
    // Values before any option: name what the user wrote, not an empty name.
    if (name.empty()) ThrowUnexpected(values.empty() ? "-" : values.front().c_str());
    // The message holds the typed name and one suggestion. When no option is near, the plain
    // unexpected-argument error follows.
    if (const std::string nearest = NearestOption(name); !nearest.empty())
        ThrowLocalizedError(ZRBK::kTextUnknownOption, name, nearest);
    ThrowUnexpected(name);
}

void CheckCommandLine(const CommandLine& line) {
    // -check cannot be combined with -list, -verify or -rollback. The first of these, in that
    // order, is named.
    if (line.bCheck && (line.bList || line.bVerify || line.bRollback))
        ThrowUnexpected(line.bList ? "-list" : line.bVerify ? "-verify" : "-rollback");
    // A -list line then goes on to the checks below, so it too needs -path or -cloudname.
    if (line.bList) {
        for (auto [given, name] : {std::pair{line.bVerify, "-verify"}, {line.bRollback, "-rollback"},
                                   {line.bRestore, "-restore"}, {line.bUseTs, "-use_ts"}})
            if (given) ThrowUnexpected(name);
    }
    // -verify and -rollback return early, so the -numbackups and cloud checks below do not apply
    // to them.
    if (line.bVerify || line.bRollback) {
        if (line.bVerify && line.bRollback) ThrowUnexpected("-rollback");
        if (line.bRestore) ThrowUnexpected("-restore");
        if (line.bUseTs) ThrowUnexpected("-use_ts");
        // -rollback takes no -path, and -verify needs one unless -help was given.
        if (line.bRollback && !line.wstrBackupPath.empty()) ThrowUnexpected("-path");
        if (line.bVerify && line.wstrBackupPath.empty() && !line.bHelp) ThrowMissing("-path");
        return;
    }
    // This runs before the early return below, so a task line or a -help line with -numbackups and
    // no -use_ts is still refused.
    if (line.bNumBackupsGiven && !line.bUseTs && !line.bRestore) ThrowLocalizedError(ZRBK::kTextNumBackupsWithoutTs);
    if (line.bIsTask || line.bHelp || line.bVersion) return;
    if (line.wstrBackupPath.empty() && line.wstrS3StorageName.empty()) {
        // With neither a path nor a cloud name, a line that has any other cloud option names
        // -cloudname as missing; otherwise -path is named.
        const bool noCloud = line.wstrS3StoragePath.empty() && line.wstrS3StorageLogin.empty() &&
                             line.wstrS3StorageProtectedHexPass.empty();
        ThrowMissing(noCloud ? "-path" : "-cloudname");
    }
    // A non-empty -cloudname, with or without -path, requires -cloudlogin and -cloudpass.
    if (line.wstrS3StorageName.empty()) return;
    if (line.wstrS3StorageLogin.empty()) ThrowMissing("-cloudlogin");
    if (line.wstrS3StorageProtectedHexPass.empty()) ThrowMissing("-cloudpass");
}

CommandLine ReadCommandLine(const Options& options) {
    CommandLine line;
    // Options are applied in the order given, so for the same field the later one wins. The
    // combination checks run only after all options are applied.
    for (const auto& option : options.Items()) CHandler(line, option.name, option.values);
    // -path expanded "%NAME%" before it made the path absolute.
    line.bPathExpanded = true;
    CheckCommandLine(line);
    return line;
}

bool IsSecretOption(const std::string& name) {
    // The name must match the table's name exactly, case included.
    for (const auto& rule : Rules())
        if (rule.info.secret && name == rule.info.name) return true;
    return false;
}

// A copy of each entry's description, in table order, without the setters.
std::vector<OptionInfo> OptionTable() {
    std::vector<OptionInfo> table;
    for (const auto& rule : Rules()) table.push_back(rule.info);
    return table;
}

void HideSecretArguments(int argc, char** argv) {
    // Tracks the last option seen, with one "-" removed as SplitArguments does. Values before any
    // option are never touched.
    bool secret = false;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i][0] == '-')
            secret = IsSecretOption(argv[i] + 1);
        else if (secret)
            OPENSSL_cleanse(argv[i], std::strlen(argv[i]));
    }
}

}  // namespace ZRBK
