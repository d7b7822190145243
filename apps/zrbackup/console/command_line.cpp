#include "console/command_line.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "common/messages.h"
#include "loc/localization.h"
#include "pwd/local_protection.h"
#include "std/error.h"

namespace ZRBK {
namespace {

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
    if (value.empty() || value.front() == '/') return value;
    const std::string rest = value.rfind("./", 0) == 0 ? value.substr(2) : value;
    std::string path = (std::filesystem::current_path() / rest).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The value's leading base-10 digits (after blanks and a sign); nothing
// readable gives 0, too large a number the nearest limit.
std::int32_t LeadingNumber(const std::string& value) {
    const long long n = std::strtoll(value.c_str(), nullptr, 10);
    constexpr long long lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(n < lo ? lo : n > hi ? hi : n);
}

// "cloudstorkey": hexadecimal text of the locally protected storage key.
ZRSTD::SecureString OpenStorageKey(const std::string& hexText) {
    ZRCMPWD::Bytes sealed;
    if (!ZRCMPWD::Unhex(hexText, sealed)) ThrowUnexpected("-cloudstorkey");
    ZRCMPWD::Bytes plain = ZRCMPWD::UnprotectData(sealed);
    ZRSTD::SecureString key(plain.begin(), plain.end());
    ZRCMPWD::Free(plain);
    return key;
}

enum class Values { kOne, kNone, kAny };

struct Rule {
    const char* name;
    Values values;
    const char* missingName;  // names the option in text 10
    bool secret;              // a wrong value is never shown: the option is named instead
    std::function<void(CommandLine&, const std::string&)> apply;
    bool built = true;        // false: the option is refused until its feature exists
};

// Each way of giving the password replaces the ways given before it.
void ForgetPassword(CommandLine& l) {
    l.wstrSaveCertPswd.Wipe();
    l.bPasswordEncoded = false;
    l.wstrPasswordFile.clear();
    l.bPasswordStdin = false;
}

const std::vector<Rule>& Rules() {
    auto ignore = [](CommandLine&, const std::string&) {};
    auto setPassword = [](CommandLine& l, const std::string& v) {
        ForgetPassword(l);
        l.wstrSaveCertPswd = v.empty() ? DefaultPassword() : ZRSTD::SecureString(v.c_str());
    };
    static const std::vector<Rule> rules = {
        {"path", Values::kOne, "BACKUP_PATH", false,
         [](CommandLine& l, const std::string& v) { l.wstrBackupPath = AbsoluteBackupPath(v); }},
        {"password", Values::kOne, "password", true, setPassword},
        {"savecert", Values::kOne, "password", true, setPassword},
        {"pswdenc", Values::kOne, "PASSWORD", true,
         [](CommandLine& l, const std::string& v) {
             ForgetPassword(l);
             l.wstrSaveCertPswd = ZRSTD::SecureString(v.c_str());
             l.bPasswordEncoded = true;
         }},
        {"password_file", Values::kOne, "PASSWORD_FILE", false,
         [](CommandLine& l, const std::string& v) {
             ForgetPassword(l);
             l.wstrPasswordFile = v;
         }},
        {"password_stdin", Values::kNone, "", false,
         [](CommandLine& l, const std::string&) {
             ForgetPassword(l);
             l.bPasswordStdin = true;
         }},
        {"verify", Values::kNone, "", false, [](CommandLine& l, const std::string&) { l.bVerify = true; }},
        {"rollback", Values::kNone, "", false, [](CommandLine& l, const std::string&) { l.bRollback = true; }},
        {"restore", Values::kNone, "", false, [](CommandLine& l, const std::string&) { l.bRestore = true; }},
        {"online", Values::kNone, "", false, [](CommandLine& l, const std::string&) { l.bOnline = true; }},
        {"use_ts", Values::kNone, "", false, [](CommandLine& l, const std::string&) { l.bUseTs = true; }},
        {"task", Values::kNone, "", false, [](CommandLine& l, const std::string&) { l.bIsTask = true; }},
        {"rsltfile", Values::kOne, "Results path", false,
         [](CommandLine& l, const std::string& v) { l.wstrResultFile = v; }},
        {"numbackups", Values::kOne, "numbackups", false,
         [](CommandLine& l, const std::string& v) { l.nBackupsLimit = LeadingNumber(v); }},
        {"?", Values::kNone, "", false, [](CommandLine& l, const std::string&) { l.bHelp = true; }},
        // Read by the console and by the trace at start-up.
        {"logfile", Values::kAny, "", false, ignore},
        {"tl", Values::kAny, "", false, ignore},
        {"tf", Values::kAny, "", false, ignore},
        {"-stp", Values::kAny, "", false, ignore},
        {"cloudname", Values::kOne, "BACKUP_S3_NAME", false,
         [](CommandLine& l, const std::string& v) { l.wstrS3StorageName = v; }, false},
        {"cloudpath", Values::kOne, "BACKUP_S3_PATH", false,
         [](CommandLine& l, const std::string& v) { l.wstrS3StoragePath = v; }, false},
        {"cloudlogin", Values::kOne, "BACKUP_S3_LOGIN", false,
         [](CommandLine& l, const std::string& v) { l.wstrS3StorageLogin = v; }, false},
        {"cloudpass", Values::kOne, "BACKUP_S3_PASS", true,
         [](CommandLine& l, const std::string& v) { l.wstrS3StorageProtectedHexPass = v; }, false},
        {"cloudstorkey", Values::kOne, "ZRBKP_BACKUP_S3_STORKEY", true,
         [](CommandLine& l, const std::string& v) { l.wstrS3StorageStorKey = OpenStorageKey(v); }, false},
        {"cloudtype_amazon", Values::kNone, "", false,
         [](CommandLine& l, const std::string&) { l.cloudType = kCloudAmazonS3; }, false},
        {"cloudtype_azure", Values::kNone, "", false,
         [](CommandLine& l, const std::string&) { l.cloudType = kCloudAzure; }, false},
        {"cloudresname", Values::kOne, "BACKUP_S3_RESNAME", false,
         [](CommandLine& l, const std::string& v) { l.wstrS3ResName = v; }, false},
        {"cloudresgroup", Values::kOne, "BACKUP_S3_RESGROUP", false,
         [](CommandLine& l, const std::string& v) { l.wstrS3ResGroup = v; }, false},
        {"cloudappid", Values::kOne, "BACKUP_S3_APP_ID", false,
         [](CommandLine& l, const std::string& v) { l.wstrS3AppID = v; }, false},
    };
    return rules;
}


// "linux_path=PATH": the option's name carries its value.
void LinuxPath(CommandLine& line, const std::string& name) {
    const size_t eq = name.find('=');
    if (eq == std::string::npos) ThrowMissing("BACKUP_LINUX_PATH");
    if (name.find('=', eq + 1) != std::string::npos) ThrowUnexpected("-" + name);
    line.wstrLinuxBackupPath = name.substr(eq + 1);
}

}  // namespace

std::vector<CommandLineOption> SplitArguments(int argc, const char* const* argv) {
    std::vector<CommandLineOption> options;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i][0] == '-')
            options.push_back({argv[i] + 1, {}});
        else if (options.empty())
            options.push_back({"", {argv[i]}});
        else
            options.back().values.push_back(argv[i]);
    }
    return options;
}

void CHandler(CommandLine& line, const std::string& name, const std::vector<std::string>& values) {
    if (name.compare(0, 10, "linux_path") == 0) return LinuxPath(line, name);
    for (const auto& rule : Rules()) {
        if (name != rule.name) continue;
        if (rule.values == Values::kOne && values.empty()) ThrowMissing(rule.missingName);
        if ((rule.values == Values::kOne && values.size() > 1) || (rule.values == Values::kNone && !values.empty()))
            ThrowUnexpected(rule.secret ? "-" + name : values.front());
        rule.apply(line, values.empty() ? std::string() : values.front());
        if (!rule.built && line.notAvailable.empty()) line.notAvailable = "-" + name;
        return;
    }
    // Values before any option: name what the user wrote, not an empty name.
    if (name.empty()) ThrowUnexpected(values.empty() ? "-" : values.front());
    ThrowUnexpected(name);
}

void CheckCommandLine(const CommandLine& line) {
    // A run must never report work it did not do: what is not built yet is
    // refused before anything happens, in a task run too.
    if (!line.notAvailable.empty()) ThrowLocalizedError(ZRBCKP::kTextNotAvailable, line.notAvailable);
    if (line.bOnline && !line.bRestore && !line.bVerify) ThrowLocalizedError(ZRBCKP::kTextNotAvailable, "-online");
    if (line.nBackupsLimit != 0) ThrowLocalizedError(ZRBCKP::kTextNotAvailable, "-numbackups");
    if (line.bVerify || line.bRollback) {
        if (line.bVerify && line.bRollback) ThrowUnexpected("-rollback");
        if (line.bRestore) ThrowUnexpected("-restore");
        if (line.bUseTs) ThrowUnexpected("-use_ts");
        if (line.bRollback && !line.wstrBackupPath.empty()) ThrowUnexpected("-path");
        if (line.bVerify && line.wstrBackupPath.empty() && !line.bHelp) ThrowMissing("-path");
        return;
    }
    if (line.bIsTask || line.bHelp) return;
    if (line.wstrBackupPath.empty() && line.wstrS3StorageName.empty()) {
        const bool noCloud = line.wstrS3StoragePath.empty() && line.wstrS3StorageLogin.empty() &&
                             line.wstrS3StorageProtectedHexPass.empty();
        ThrowMissing(noCloud ? "-path" : "-cloudname");
    }
    if (line.wstrS3StorageName.empty()) return;
    if (line.wstrS3StorageLogin.empty()) ThrowMissing("-cloudlogin");
    if (line.wstrS3StorageProtectedHexPass.empty()) ThrowMissing("-cloudpass");
}

void CopyToRunRequest(const CommandLine& line, RunRequest& request) {
    request.wstrBackupPath = line.wstrBackupPath;
    request.wstrLinuxBackupPath = line.wstrLinuxBackupPath;
    request.bRestore = line.bRestore;
    request.bIsTask = line.bIsTask;
    request.bUseTs = line.bUseTs;
    request.nBackupsLimit = line.nBackupsLimit;
    request.wstrResults = line.wstrResultFile;
    request.wstrResultFile = line.wstrResultFile;
    request.wstrS3StorageName = line.wstrS3StorageName;
    request.wstrS3StoragePath = line.wstrS3StoragePath;
    request.wstrS3StorageLogin = line.wstrS3StorageLogin;
    request.wstrS3StorageProtectedHexPass = line.wstrS3StorageProtectedHexPass;
    request.wstrS3StorageStorKey = line.wstrS3StorageStorKey;
    request.wstrS3ResName = line.wstrS3ResName;
    request.wstrS3ResGroup = line.wstrS3ResGroup;
    request.wstrS3AppID = line.wstrS3AppID;
    request.cloudType = line.cloudType;
}

bool IsSecretOption(const std::string& name) {
    for (const auto& rule : Rules())
        if (rule.secret && name == rule.name) return true;
    return false;
}

void HideSecretArguments(int argc, char** argv) {
    bool secret = false;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i][0] == '-')
            secret = IsSecretOption(argv[i] + 1);
        else if (secret)
            OPENSSL_cleanse(argv[i], std::strlen(argv[i]));
    }
}

}  // namespace ZRBK
