// Makes the crafted backup folders of tests/support/crafted_backups.h from
// a real backup, one folder a case, for bench/crafted_inputs.sh.
// Usage: crafted_folders BACKUP OUTPUT_FOLDER PASSWORD
// Prints "<name> <folder>" for each folder made.
#include <cstdio>
#include <filesystem>

#include "support/crafted_backups.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: crafted_folders BACKUP OUTPUT_FOLDER PASSWORD\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string backup = argv[1], output = argv[2], password = argv[3];
    fs::create_directories(output);
    for (const auto& c : zrtest::crafted::Cases()) {
        const std::string folder = output + "/" + c.name;
        fs::remove_all(folder);
        fs::copy(backup, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.make(folder, password);
        std::printf("%s %s\n", c.name, folder.c_str());
    }
    return 0;
}
