// A tree as text, to compare a copy with its source: one line per entry
// with its path, kind and mode, owner, modification time, and the contents
// of a file (short ones as they are, longer ones by size and hash) or the
// target of a link.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "fs/tree_walk.h"

namespace zrtest {

inline std::string TreeDigest(const std::string& root) {
    std::string out;
    ZRSTD::WalkTree(root, [&](const ZRSTD::TreeEntry& e) {
        out += e.path + " " + std::to_string(e.st.st_mode) + " " + std::to_string(e.st.st_uid) + ":" +
               std::to_string(e.st.st_gid);
        if (!S_ISLNK(e.st.st_mode))
            out += " " + std::to_string(e.st.st_mtim.tv_sec) + "." + std::to_string(e.st.st_mtim.tv_nsec);
        if (S_ISREG(e.st.st_mode)) {
            std::ifstream in(root + "/" + e.path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // Short contents as they are, so a failure shows them; the rest
            // by size and hash.
            const std::string data = text.str();
            out += data.size() <= 64 && data.find_first_of(std::string("\0", 1)) == std::string::npos
                       ? " [" + data + "]"
                       : " " + std::to_string(data.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(data));
        }
        if (S_ISLNK(e.st.st_mode)) {
            char target[4096] = {};
            if (::readlinkat(e.dirFd, e.name, target, sizeof target - 1) < 0) target[0] = '?';
            out += std::string(" -> ") + target;
        }
        out += "\n";
    });
    return out;
}

}  // namespace zrtest
