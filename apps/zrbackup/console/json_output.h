// "-json": one JSON document on standard output for scripts, whatever the
// run did; the progress lines go to standard error meanwhile. The schema is
// in docs/console.md ("Output for scripts"); its keys stay as they are, new
// ones may be added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/backup_list.h"
#include "std/error.h"
#include "verify/verify_backup.h"

namespace ZRBK {

inline constexpr const char* kJsonSchema = "zrbackup/1";

// Keeps standard output for the document and sends everything else written
// there to standard error. Called once, before anything is printed.
void ReserveStandardOutputForJson();

// What a run leaves for the document.
struct RunOutcome {
    std::string operation;           // "backup", "restore", "verify", "rollback", "list", "check", "help"
    const ZRSTD::Error* error = nullptr;  // the failure, or none
    std::string backup;              // the backup's folder or cloud folder, when the run names one
    const VerifyResult* verify = nullptr;            // "-verify": the parts checked
    const std::vector<ListedBackup>* backups = nullptr;  // "-list": what was found
    std::string location{};          // "-list": the folder or storage listed
};

// The document (one line, UTF-8; text that is no UTF-8 has its bad bytes
// replaced) and its printing on the kept standard output.
std::string JsonDocument(const RunOutcome& outcome);
void PrintJsonDocument(const std::string& document);

}  // namespace ZRBK
