// The base of an installation ("init"), its digest ("digest") and the
// serialised-tree viewer ("dump").
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "std/sha256.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/paths.h"

namespace zrsuite {
namespace {

// The product version an installation created here reports.
constexpr const char* kProductVersion = "15.1.0.5000";

// Creates the settings, data, log and run folders with mode 0750, and the server's settings
// storage with an empty section per product. Then it writes the product-info entry with the
// version and root/opt as install folder, creates the runtime-info storage, and clears the
// restore-unfinished flag.
void CreateBase(const std::string& root, const std::vector<std::string>&) {
    ZRSTD::CreateDirectories(ZRSTD::GetSettingsDir(), 0750);
    ZRSTD::CreateDirectories(ZRSTD::GetDefaultDataRoot(), 0750);
    ZRSTD::CreateDirectories(ZRSTD::GetLogDir(), 0750);
    ZRSTD::CreateDirectories(ZRSTD::GetRunDir(), 0750);

    auto server = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    for (const char* product : {ZRPRSS::kServerProduct, ZRPRSS::kAgentProduct})
        server->CreateIfMissing(product, ZRPRSS::kSettingsVersion, "");

    auto info = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kProductInfo, 3),
                                              ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    ZRPAR::Params product;
    product.Replace("ProdVersion", std::string(kProductVersion));
    product.Replace("Folder", ZRSTD::JoinPath(root, "opt"));
    info->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, ZRPRSS::kProductInfoSection, product);

    ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kRuntimeInfo, 3),
                                  ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    ZRPRSS::SaveServerFlag(ZRPRSS::kRestoreUnfinishedFlag, std::uint32_t{0});
}

// Without --root the command prints usage and exits with 2 before any step runs. The root is
// exported as ZRSUITE_ROOT first, so every step, and whatever it calls, sees it through the
// environment. Steps then run in the order InitSteps returns them, each given the root and all
// arguments.
int Init(const std::vector<std::string>& args) {
    std::string root = Option(args, "--root");
    if (root.empty()) {
        std::fputs("zrsuite init: --root DIR is required\n", stderr);
        return 2;
    }
    ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
    for (const auto& step : InitSteps()) step.run(root, args);
    return 0;
}

// One line per digest line, then a SHA-256 over all of them; with --verbose
// the lines themselves, so a test can show what differs.
int Digest(const std::vector<std::string>& args) {
    // Defaults to the suite root and exports it as init does. Each "--part NAME" pair adds NAME to
    // a filter; with no filter, every part is digested.
    std::string root = Option(args, "--root", ZRSTD::GetSuiteRoot());
    ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
    std::vector<std::string> only;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--part") only.push_back(args[i + 1]);
    ZRSTD::Sha256 hash;
    for (const auto& part : DigestParts()) {
        if (!only.empty() && std::find(only.begin(), only.end(), part.name) == only.end()) continue;
        // Each line is prefixed with its part name and ended with a newline before hashing, so
        // moving a line to another part or splitting one changes the final hash.
        for (const auto& line : part.lines(root)) {
            std::string full = part.name + ": " + line + "\n";
            hash.Update(full.data(), full.size());
            if (Flag(args, "--verbose")) std::fputs(full.c_str(), stdout);
        }
    }
    // Only this final hash is always printed; when no part matches, it is the hash of empty input.
    std::printf("%s\n", hash.HexDigest().c_str());
    return 0;
}

int Dump(const std::vector<std::string>& args) {
    // Needs exactly one argument, the file; anything else exits with 2.
    if (args.size() != 1) return 2;
    auto tree = ZRPAR::DeserializeFromFile(args[0]);
    std::printf("%s\n", ZRPAR::ToJson(*tree, true).c_str());
    return 0;
}

// The base step takes number 0, and the three commands are registered with their usage and
// description text.
const bool registered = Register(InitStep{0, "base", CreateBase}) &&
                        Register(Command{"init",
                                         "--root DIR [--db-socket PATH | --db-type MSSQLSRV --db-host H --db-port N "
                                         "--db-login L --db-password P] [--db-name NAME] [--big] [--no-optional-pair]",
                                         "create a sample installation under DIR (its database through the MariaDB "
                                         "server at PATH, or a SQL Server)",
                                         Init}) &&
                        Register(Command{"digest", "[--root DIR] [--part NAME]... [--verbose]",
                                         "print a digest of an installation's state", Digest}) &&
                        Register(Command{"dump", "FILE", "print a serialised parameter file as JSON", Dump});

}  // namespace
}  // namespace zrsuite
