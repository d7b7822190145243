/*
 * Builds the single-line JSON document that "-json" prints and writes it to a standard output kept
 * for it alone. ReserveStandardOutputForJson copies descriptor 1 to a new descriptor and then
 * points descriptor 1 at standard error, so every later write to standard output lands on standard
 * error. PrintJsonDocument writes only through the kept copy in g_documentFd. JsonDocument adds
 * the keys "message", "backup", "parts", "location" and "backups" only when the outcome carries
 * them.
 */
#include "console/json_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/result_code.h"
#include "driver/result_file.h"

namespace ZRBK {
namespace {

// Where PrintJsonDocument writes; it stays standard output unless ReserveStandardOutputForJson
// succeeds.
int g_documentFd = STDOUT_FILENO;

nlohmann::json BackupJson(const ListedBackup& b) {
    nlohmann::json j = {{"name", b.name},   {"location", b.location}, {"created", b.created},
                        {"size", b.size},   {"made_by", b.madeBy},    {"state", StateName(b.state)},
                        {"form", b.sealed ? "sealed" : "plain"}};
    // Three cases: passwordOpens unset gives "not-checked", set to true gives "opens", set to
    // false gives "does-not-open".
    j["password"] = !b.passwordOpens ? "not-checked" : *b.passwordOpens ? "opens" : "does-not-open";
    return j;
}

}  // namespace

void ReserveStandardOutputForJson() {
    // F_DUPFD_CLOEXEC takes the lowest free descriptor of 3 or more, so the copy never replaces 0,
    // 1 or 2 and is not inherited across exec; it must exist before dup2 overwrites descriptor 1.
    const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return;  // then both share standard output
    g_documentFd = kept;
}

std::string JsonDocument(const RunOutcome& outcome) {
    // Success reports code 0; a failure reports FailureCode of the error, and its name comes from
    // the same code.
    const std::int32_t code = outcome.error ? FailureCode(*outcome.error) : 0;
    nlohmann::json j = {{"schema", kJsonSchema},
                        {"operation", outcome.operation},
                        {"ok", outcome.error == nullptr},
                        {"code", code},
                        {"code_name", ResultCodeName(code)}};
    if (outcome.error) j["message"] = FailureText(*outcome.error);
    if (!outcome.backup.empty()) j["backup"] = outcome.backup;
    if (outcome.verify) {
        nlohmann::json parts = nlohmann::json::array();
        for (const auto& p : outcome.verify->parts) parts.push_back({{"part", p.part}, {"ok", p.ok}, {"detail", p.detail}});
        j["parts"] = parts;
    }
    if (outcome.backups) {
        j["location"] = outcome.location;
        nlohmann::json list = nlohmann::json::array();
        for (const auto& b : *outcome.backups) list.push_back(BackupJson(b));
        j["backups"] = list;
    }
    // An indent of -1 gives one line with no newlines, false keeps non-ASCII text as UTF-8 bytes,
    // and the replace handler puts U+FFFD in place of bad bytes instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PrintJsonDocument(const std::string& document) {
    const std::string line = document + "\n";
    // write may take only part of the line, so the loop goes on from the offset already written.
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(g_documentFd, line.data() + done, line.size() - done);
        if (n <= 0) return;  // a reader that went away loses the document, not the run
        done += static_cast<size_t>(n);
    }
}

}  // namespace ZRBK
