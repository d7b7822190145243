// Build step: writes the manual pages and the bash completion that the
// packages carry, from the programs' own tables (zrbackup's options,
// zrsuite's commands), so that they cannot tell another story than the
// programs' usage.
//
//   zr_generate_docs VERSION FOLDER
#include <cstdio>
#include <exception>
#include <string>

#include "console/man_page.h"
#include "man_page.h"
#include "std/file.h"
#include "std/paths.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: zr_generate_docs VERSION FOLDER\n", stderr);
        return 2;
    }
    const std::string version = argv[1], folder = argv[2];
    try {
        ZRSTD::WriteFileAtomically(ZRSTD::JoinPath(folder, "zrbackup.1"), ZRBK::ManPage(version));
        ZRSTD::WriteFileAtomically(ZRSTD::JoinPath(folder, "zrsuite.1"), zrsuite::ManPage(version));
        ZRSTD::WriteFileAtomically(ZRSTD::JoinPath(folder, "zrbackup.bash"), ZRBK::BashCompletion());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zr_generate_docs: %s\n", e.what());
        return 1;
    }
    return 0;
}
