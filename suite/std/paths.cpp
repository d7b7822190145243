#include "std/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "std/io_seam.h"
#include "std/error.h"

namespace ZRSTD {

std::string GetSuiteRoot() {
    const char* root = std::getenv("ZRSUITE_ROOT");
    return root && *root ? std::string(root) : std::string(kDefaultSuiteRoot);
}

std::string GetSettingsDir() { return JoinPath(GetSuiteRoot(), "etc"); }
std::string GetDefaultDataRoot() { return JoinPath(GetSuiteRoot(), "data"); }
std::string GetLogDir() { return JoinPath(GetSuiteRoot(), "log"); }
std::string GetRunDir() { return JoinPath(GetSuiteRoot(), "run"); }

std::string GetModuleDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) ThrowSystemError(ec.value(), "/proc/self/exe");
    return exe.parent_path().string();
}

void CreateDirectories(const std::string& path, unsigned mode) {
    CheckIo(IoOp::kWrite, path);
    std::filesystem::path p(path);
    std::filesystem::path built;
    for (const auto& part : p) {
        built /= part;
        if (built.empty() || built == built.root_path()) continue;
        if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) ThrowSystemError(errno, built.string());
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowSystemError(errno, path);
    if (!S_ISDIR(st.st_mode)) ThrowSystemError(ENOTDIR, path);
}

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::string result = a;
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    size_t start = 0;
    while (start < b.size() && b[start] == '/') ++start;
    if (result != "/") result += '/';
    return result + b.substr(start);
}

}  // namespace ZRSTD
