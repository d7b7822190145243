// "-list": the backups in a folder or at the top of a cloud storage, one
// line each. Nothing is locked, no service is touched, nothing is written.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "catalog/backup_list.h"
#include "common/progress.h"
#include "request/run_request.h"

namespace ZRBK {

// Lists the run's folder (or cloud storage); `password`, when given,
// is tried on each backup's manifest. Prints the lines unless `quiet`.
std::vector<ListedBackup> ListRequestedBackups(Reporter& reporter, const RunInput& input,
                                               std::optional<std::string_view> password, bool quiet);

// One backup's line: name, time, size, what made it, state, password.
std::string ListLine(const ListedBackup& backup);

}  // namespace ZRBK
