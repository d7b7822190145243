/*
 * Builds the zrsuite(1) manual page as one roff string: header, name, synopsis and description,
 * then one tagged paragraph per command that Commands() returns at call time, then exit status,
 * environment, two examples and a see-also. Free text goes through RoffText, while macro lines are
 * written literally. The page lists whatever commands are registered when ManPage runs.
 */
#include "man_page.h"

#include "command.h"
#include "std/paths.h"
#include "std/roff.h"

namespace zrsuite {

std::string ManPage(const std::string& version) {
    using ZRSTD::RoffText;
    // A .TP paragraph: the tag in bold on its own line, the text indented below it, both escaped.
    auto tagged = [](const std::string& tag, const std::string& text) {
        return ".TP\n.B " + RoffText(tag) + "\n" + RoffText(text) + "\n";
    };
    // The date field of .TH is left empty; .nh turns hyphenation off and .ad l sets left-aligned
    // text.
    std::string page = ".TH ZRSUITE 1 \"\" \"" + RoffText("zrsuite " + version) + "\" \"User Commands\"\n.nh\n.ad l\n";
    page += ".SH NAME\n" + RoffText("zrsuite - create, inspect and protect installations of the Orvanta Fleetdesk suite") + "\n";
    page += ".SH SYNOPSIS\n.B zrsuite\n.I command\n.RI [ arguments ]\n";
    page += ".SH DESCRIPTION\n" +
            RoffText("zrsuite creates sample installations of the suite for demonstrations and tests, prints the "
                     "state of an installation as a digest (to compare it before a backup and after a restore), "
                     "shows serialised parameter files as JSON, seals a password for zrbackup -pswdenc, and lists and "
                     "extracts the files of a sealed backup (zrbackup -seal) without restoring it. Without a command "
                     "it prints its usage.") +
            "\n";
    page += ".SH COMMANDS\n";
    for (const auto& command : Commands()) page += tagged("zrsuite " + command.name + " " + command.arguments, command.summary);
    page += ".SH EXIT STATUS\n" + RoffText("0 when the command succeeded, 1 when it failed, 2 for a wrong command line.") + "\n";
    page += ".SH ENVIRONMENT\n" +
            tagged("ZRSUITE_ROOT", std::string("The installation that a command without --root works on (default ") +
                                       ZRSTD::kDefaultSuiteRoot + ").");
    // In C++, "\\n" is a backslash and n, the printf escape the reader types; .nf and .fi keep
    // each example on its own unfilled line.
    page += ".SH EXAMPLES\n" + RoffText("The protected form of a password, for zrbackup -pswdenc, made by the account that will run zrbackup:") +
            "\n.PP\n.nf\n" + RoffText("printf '%s\\n' \"$PASSWORD\" | zrsuite protect") + "\n.fi\n";
    page += ".PP\n" + RoffText("One file of a sealed backup in plain form, the password asked for on the terminal:") +
            "\n.PP\n.nf\n" + RoffText("sudo zrsuite backup-extract /backups/zrbackup1 --to ~/out --file orvsqldb.bkp") +
            "\n.fi\n";
    page += ".SH SEE ALSO\n.BR zrbackup (1)\n";
    return page;
}

}  // namespace zrsuite
