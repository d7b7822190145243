// The part of a safety copy that saves a folder the restore merges into:
// the restore copies the backup's folder over it, replacing the files and
// links of the same names and leaving the folder's other entries. Only
// what it replaces is saved (with reflinks where the file system has
// them); the names it adds are recorded so that putting the folder back
// removes exactly those, and the folders both hold are recorded with their
// owner, mode and times, which the merge gives from the backup's.
//
// A name that is a folder in one and not in the other is saved as the
// folder has it (a folder of the installation whole), so it comes back
// whichever way the merge left it. Nothing below either folder is reached
// through a link.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ZRBK {

// Saves into the new folder `saved` what merging `source` into the folder
// `live` replaces, and returns the record the journal keeps. A source
// that is missing or not a folder adds nothing.
nlohmann::json SaveMergedFolder(const std::string& source, const std::string& live, const std::string& saved);

// Puts `live` back as SaveMergedFolder found it. Can be cut short and run
// again: what is saved stays in `saved` until the copy is removed.
void PutMergedFolderBack(const nlohmann::json& record, const std::string& live, const std::string& saved);

}  // namespace ZRBK
