#pragma once

#include <string>

namespace ZRBK {

// The text "zrbackup -?" prints. Options for the cloud, for scheduled tasks
// and for protected passwords are left out: they are for the server's
// scheduler and are described in docs/console.md.
std::string UsageText();

// Prints the usage text to standard output.
void PrintUsage();

// The options table of docs/console.md, made from the same option table.
std::string OptionsMarkdownTable();

}  // namespace ZRBK
