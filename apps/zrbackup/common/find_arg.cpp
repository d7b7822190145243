/*
 * Finds a case-insensitive "-" switch in a null-terminated argv by a linear scan.
 */
#include "common/find_arg.h"

#include <strings.h>

int FindArg(const char* name, const char* const* argv) {
    for (int i = 0; argv[i]; ++i)
        if (argv[i][0] == '-' && ::strcasecmp(argv[i] + 1, name) == 0) return i;
    return -1;
}
