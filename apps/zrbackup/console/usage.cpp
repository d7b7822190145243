/*
 * Builds the help text and the options table of the documentation from one shared source: the
 * usage parts that Usage() holds and the option table. UsageText puts title, wrapped summary,
 * synopsis, options, exit status and examples in that order. PrintUsage writes the usage text to
 * standard output, and OptionsMarkdownTable turns the option table into a table of the
 * documentation.
 */
#include "console/usage.h"

#include <cstdio>

namespace ZRBK {

namespace {

// `text` in lines of at most `width` columns, each after `indent` blanks.
std::string Wrapped(const std::string& text, size_t indent, size_t width) {
    // Greedy wrap on single blanks; with "a bb ccc", indent 0 and width 4, "a bb" fits (0+1+1+2=4)
    // and "ccc" starts a new line, giving "a bb\nccc\n".
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // Only a non-empty line is broken, so a word wider than `width` still gets a line of its
        // own.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // The last word has `end` equal to the size, so `start` passes the size and the loop ends.
        start = end + 1;
    }
    // Empty text gives an empty result, not a blank line.
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

const char* ValuesText(OptionValues values) {
    switch (values) {
        case OptionValues::kOne: return "one";
        case OptionValues::kNone: return "none";
        case OptionValues::kAny: return "any";
        // Covers kInName, whose values come with the option's name.
        default: return "(in the name)";
    }
}

}  // namespace

const UsageParts& Usage() {
    // Built once on the first call; later calls return the same object by reference.
    static const UsageParts parts{
        "zrbackup - backup utility of the Orvanta Fleetdesk Administration Server (OrvantaWorks)",
        "Backs up the Administration Server data, including its database, to a folder, or restores the data from a "
        "folder.",
        {"zrbackup -path BACKUP_PATH",
         "         [-linux_path=LINUX_PATH]",
         "         [-logfile LOGFILE] [-use_ts [-numbackups N]]|[-restore [-allow_unsigned]] [-online]",
         "         [-password PASSWORD | -password_file FILE | -password_stdin]",
         "zrbackup -verify -path BACKUP_PATH [-allow_unsigned] [-password PASSWORD | ...]",
         "zrbackup -rollback"},
        "The exit status is 0 when the run succeeded, else the run's result code (3: the installation refuses the run, 5: the backup is unsigned, 6: the backup or its folder, 7: the folder is not empty, 10: another run, 12: a full disk, 16: interrupted).",
        {"zrbackup -path /var/backups/fd",
         "zrbackup -path //fileserver/backups/fd -linux_path=/mnt/backups/fd",
         "zrbackup -path /var/backups/fd -use_ts -online -numbackups 7 -password_file /etc/zrbackup/password",
         "zrbackup -restore -path /var/backups/fd/zrbackup2024-05-01#10-00-00",
         "zrbackup -restore -path //fileserver/backups/fd -linux_path=/mnt/backups/fd",
         "zrbackup -verify -path /var/backups/fd/zrbackup2024-05-01#10-00-00"},
    };
    return parts;
}

std::string OptionSyntax(const OptionInfo& o) {
    std::string text = std::string("-") + o.name;
    // The placeholder is appended with no blank, so it carries its own separator such as "=".
    if (o.values == OptionValues::kInName) return text + o.placeholder;
    if (*o.placeholder) text += std::string(" ") + o.placeholder;
    return text;
}

std::string UsageText() {
    const UsageParts& parts = Usage();
    std::string text = parts.title + "\n\n" + Wrapped(parts.summary, 0, 78) + "\nUsage:\n";
    for (const auto& line : parts.synopsis) text += "  " + line + "\n";
    text += "\nOptions:\n";
    for (const auto& o : OptionTable()) {
        if (!o.inUsage) continue;
        // Each help paragraph is indented 8 blanks under its option line.
        text += "  " + OptionSyntax(o) + "\n" + Wrapped(o.help, 8, 78);
    }
    text += "\n" + parts.exitStatus + "\n\nExamples:\n";
    for (const auto& line : parts.examples) text += "  " + line + "\n";
    // Drops the newline after the last example; PrintUsage adds one back.
    text.pop_back();
    return text;
}

std::string OptionsMarkdownTable() {
    std::string table = "| option | values | meaning |\n|---|---|---|\n";
    // Unlike UsageText, every option is listed, whatever `inUsage` says.
    for (const auto& o : OptionTable())
        table += "| `" + OptionSyntax(o) + "` | " + ValuesText(o.values) + " | " + o.help + " |\n";
    return table;
}

void PrintUsage() {
    std::fputs((UsageText() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace ZRBK
