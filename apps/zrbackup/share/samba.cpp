/*
 * Runs Samba's command-line tools, each with an argument vector, captured output and a 60-second
 * limit. MustSucceed turns a nonzero exit into an error that carries the trimmed output. The file
 * also builds the text of one share section for the private include, refusing any value that would
 * break the configuration file's line structure. It resolves host names to the numeric addresses
 * that go on the section's hosts allow line.
 */
#include "share/samba.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "prss/storage.h"
#include "std/error.h"
#include "std/process.h"
#include "std/trace.h"
#include "std/ascii.h"

namespace ZRBK {
namespace {

constexpr const char* kTrace = "ZRBKP_FFS";

// errorsToo is true where the failure text is wanted in MustSucceed's message, and false where
// standard output is parsed.
ZRSTD::ProcessResult RunSambaTool(std::vector<std::string> argv, bool errorsToo) {
    ZRSTD::ProcessRun run;
    run.argv = std::move(argv);
    run.capture = true;
    // Their warnings go to standard error; only the answer is read.
    if (!errorsToo) run.errorOutput = "/dev/null";
    run.timeout = std::chrono::seconds(60);
    return ZRSTD::RunProcess(run);
}

// Text that goes into smbd's configuration as a value: one line, and no
// backslash at its end (which would join the next line to it).
const std::string& ConfigValue(const std::string& text) {
    // Tabs and newlines count as control characters too. For example, a folder written as
    // "C:\dir\" is refused for its trailing backslash.
    const bool control = std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    if (control || text.empty() || text.back() == '\\')
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"a value for the Samba configuration: '" + text + "'"});
    return text;
}

void MustSucceed(const ZRSTD::ProcessResult& result, const std::string& what) {
    if (result.exitCode == 0) return;
    std::string output = result.output;
    // If the output is all blanks, find_last_not_of gives npos, npos + 1 wraps to 0, and the whole
    // string is erased.
    output.erase(output.find_last_not_of(" \r\n") + 1);
    ZRSTD::ThrowGeneral(what + " failed (exit " + std::to_string(result.exitCode) + "): " + output);
}

}  // namespace

// The defaults apply when the server flags are unset.
SambaSetup CurrentSambaSetup() {
    return {ZRPRSS::LoadServerFlagText("ZRBACKUP_SambaConfig", "/etc/samba/smb.conf"),
            ZRPRSS::LoadServerFlagText("ZRBACKUP_SambaInclude", "")};
}

bool SmbdRuns(const SambaSetup& samba) {
    // A nonzero exit and a tool that fails to start both count as "not running"; the error is
    // traced, not raised.
    try {
        return RunSambaTool({"smbcontrol", "-s", samba.config, "smbd", "ping"}, false).exitCode == 0;
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(4, err, kTrace, "SmbdRuns");
        return false;
    }
}

std::string SambaParameter(const SambaSetup& samba, const std::string& name) {
    auto result = RunSambaTool({"testparm", "-s", "--parameter-name=" + name, samba.config}, false);
    MustSucceed(result, "testparm");
    std::string value = result.output;
    // After trimming, the last line is taken. With single-line output, find_last_of gives npos,
    // npos + 1 is 0, and the whole value is kept.
    value.erase(value.find_last_not_of(" \r\n") + 1);
    return value.substr(value.find_last_of('\n') + 1);
}

void ReloadSmbd(const SambaSetup& samba) {
    // Error output is captured so that a failed reload says why.
    MustSucceed(RunSambaTool({"smbcontrol", "-s", samba.config, "smbd", "reload-config"}, true), "smbcontrol reload-config");
}

void DeleteUserShare(const SambaSetup& samba, const std::string& name) {
    MustSucceed(RunSambaTool({"net", "-s", samba.config, "usershare", "delete", name}, true), "net usershare delete");
}

bool UserShareExists(const SambaSetup& samba, const std::string& name) {
    auto result = RunSambaTool({"net", "-s", samba.config, "usershare", "list"}, false);
    MustSucceed(result, "net usershare list");
    // Samba keeps user share names in lower case.
    const std::string wanted = ZRSTD::AsciiLower(name);
    // Each whole line is compared case-insensitively, so a name that is only a prefix of a listed
    // share does not match. A last line without a newline is handled by using the output's end.
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        if (ZRSTD::AsciiLower(result.output.substr(start, end - start)) == wanted) return true;
        start = end + 1;
    }
    return false;
}

std::string IncludeShareSection(const std::string& name, const std::string& folder, const std::string& remark,
                                const std::vector<std::string>& allowedAddresses, const ShareUsers& users,
                                bool readOnly) {
    std::string hosts;
    // Each address is prefixed with a blank, so the line reads "hosts allow = a b".
    for (const auto& address : allowedAddresses) hosts += " " + ConfigValue(address);
    std::string who;
    // With no accounts, the share admits guests only.
    if (users.accounts.empty()) {
        who = "   guest ok = yes\n"
              "   guest only = yes\n";
    } else {
        // Each account quoted: a name may hold blanks. A quote in it
        // cannot be written and is refused.
        for (const auto& account : users.accounts) {
            if (account.find('"') != std::string::npos)
                ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"an account for the Samba configuration: '" + account + "'"});
            // The accounts are joined with single blanks, each quoted; for example, DOM\a and
            // DOM\b $ give "DOM\a" "DOM\b $".
            who += (who.empty() ? "" : " ") + ("\"" + ConfigValue(account) + "\"");
        }
        who = "   guest ok = no\n"
              "   valid users = " + who + "\n"
              "   force user = " + ConfigValue(users.fileOwner) + "\n";
    }
    // "hosts deny = ALL" after the allow list admits only the listed addresses, and "browseable =
    // no" keeps the share out of listings.
    return "[" + ConfigValue(name) + "]\n"
           "   path = " + ConfigValue(folder) + "\n"
           "   comment = " + ConfigValue(remark) + "\n"
           "   browseable = no\n" +
           who +
           "   read only = " + (readOnly ? "yes" : "no") + "\n"
           "   hosts allow =" + hosts + "\n"
           "   hosts deny = ALL\n";
}

std::vector<std::string> AddressesOf(const std::string& host) {
    addrinfo hints{};
    // The SOCK_STREAM hint avoids one result per socket type; any duplicates that remain are
    // dropped below.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // The guard frees the result list even when a later step throws; after a failed lookup, found
    // is null and the loop below is skipped.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* a = rc == 0 ? found : nullptr; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        // Entries that cannot be turned into numeric text are skipped.
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
    }
    if (addresses.empty())
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {"the address of the database server '" + host + "'"});
    return addresses;
}

}  // namespace ZRBK
