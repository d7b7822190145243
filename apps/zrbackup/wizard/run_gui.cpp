#include "wizard/run_gui.h"

#include <cstdio>

#include "loc/localization.h"
#include "std/error.h"

int RunGui(int, char**) {
    std::fputs("zrbackup: the wizard cannot be shown: no window system support in this build.\n"
               "Run 'zrbackup -?' for the console options.\n",
               stderr);
    return 1;
}

void ShowWizardError(const ZRERR::Error& err) {
    std::fprintf(stderr, "zrbackup: %s\n", ZRERR::LocFormatErrorString(err).c_str());
}
