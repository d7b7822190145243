/*
 * Lists the backups in the run's folder or cloud storage and formats them as text lines.
 * ListRequestedBackups uses the cloud listing when IsCloudRun is true and the folder listing
 * otherwise, prints one line per backup unless quiet, and returns the list either way. Any
 * exception is passed to RethrowInPhase with kResultPaths.
 */
#include "console/list_backups.h"

#include <cstdio>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "std/error.h"

namespace ZRBK {
namespace {

std::string SizeText(std::uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Divides by 1024 up to TiB: 1536 gives "1.5 KiB" and 500 gives "500 B" with no decimals;
    // above TiB the number only grows, so 2048 TiB reads "2048.0 TiB".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

std::string ListLine(const ListedBackup& b) {
    // An empty time or maker is shown as "-", so every line keeps the same number of fields.
    std::string line = b.name + "  " + (b.created.empty() ? "-" : b.created) + "  " + SizeText(b.size) + "  " +
                       (b.madeBy.empty() ? "-" : b.madeBy) + "  " + StateName(b.state) + (b.sealed ? ", sealed" : "");
    if (b.passwordOpens) line += *b.passwordOpens ? "  the password opens it" : "  the password does not open it";
    return line;
}

std::vector<ListedBackup> ListRequestedBackups(Reporter& reporter, const RunInput& input,
                                               std::optional<std::string_view> password, bool quiet) try {
    // The same RunKeys object is passed to whichever listing runs.
    ZRCMPWD::RunKeys keys;
    std::vector<ListedBackup> found = input.IsCloudRun() ? ListCloudBackups(StorageOf(input), password, keys)
                                                         : ListBackups(input.wstrBackupPath, password, keys);
    if (quiet) return found;
    const std::string where = input.IsCloudRun() ? input.wstrS3StorageName : input.wstrBackupPath;
    // An empty folder or storage still prints one line, naming the storage name or the path.
    if (found.empty()) reporter.ReportMessage(ZRBK::Text(ZRBK::kTextNoBackups, {where}) + "\n");
    for (const auto& b : found) reporter.ReportMessage(ListLine(b) + "\n");
    return found;
} catch (...) {
    // The function-try-block catches exceptions from the printing as well as from the listing.
    RethrowInPhase(kResultPaths);
}

}  // namespace ZRBK
