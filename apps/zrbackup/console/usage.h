#pragma once

#include <string>
#include <vector>

#include "console/command_line.h"

namespace ZRBK {

// The text "zrbackup -?" prints. Options for the cloud, for scheduled tasks
// and for protected passwords are left out: they are for the server's
// scheduler and are described in docs/console.md and the manual page.
std::string UsageText();

// Prints the usage text to standard output.
void PrintUsage();

// The options table of docs/console.md, made from the same option table.
std::string OptionsMarkdownTable();

// The pieces of the usage text that the manual page shows too.
struct UsageParts {
    std::string title;                  // the program and what it is
    std::string summary;                // what it does, in one paragraph
    std::vector<std::string> synopsis;  // the forms of a command line, as lines
    std::string exitStatus;
    std::vector<std::string> examples;
};
const UsageParts& Usage();

// An option as a user writes it: "-path BACKUP_PATH", "-linux_path=LINUX_PATH".
std::string OptionSyntax(const OptionInfo& o);

}  // namespace ZRBK
