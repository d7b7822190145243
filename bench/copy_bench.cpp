// The data-folder copy (CopyFolder, which uses the suite's fast tree copy)
// side by side with `cp -a` and `rsync -a` on the same file system: a tree
// of many small files, a few large files, and both together. Each copy
// starts with an empty destination and with the earlier writes flushed
// (`sync`, not timed); page caches cannot be dropped here, so the source is
// warm for every tool alike and the median of the runs counts.
//
// Usage: copy_bench [--small N] [--large-mb M] [--runs R] [--dir DIR]
//   defaults: 20000 small files, 2048 MB of large files, 5 runs, the
//   system's temporary folder.
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "folders/copy_folder.h"
#include "std/file.h"
#include "std/paths.h"

#include "measure.h"

namespace {

using zrbench::Median;

namespace fs = std::filesystem;

std::string Arg(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

int RunTool(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Small files as a server keeps them: mostly under a page, some a few KiB,
// a hundred to a folder, two levels deep.
void MakeSmallTree(const fs::path& root, int count) {
    std::mt19937_64 random(42);
    std::vector<char> data(16384);
    for (auto& c : data) c = static_cast<char>(random());
    for (int i = 0; i < count; ++i) {
        fs::path dir = root / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 100 % 10));
        if (i % 100 == 0) fs::create_directories(dir);
        size_t size = random() % 4 == 0 ? 1024 + random() % 15000 : random() % 800;
        std::ofstream(dir / ("f" + std::to_string(i) + ".dat"), std::ios::binary)
            .write(data.data() + random() % 256, static_cast<std::streamsize>(std::min(size, data.size() - 256)));
    }
}

// Large files of random data (no two blocks alike), 256 MB each.
void MakeLargeFiles(const fs::path& root, std::uint64_t totalMb) {
    fs::create_directories(root);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    const std::uint64_t perFile = std::min<std::uint64_t>(256, totalMb);
    for (std::uint64_t done = 0, n = 0; done < totalMb; ++n) {
        std::ofstream out(root / ("image" + std::to_string(n) + ".bin"), std::ios::binary);
        for (std::uint64_t mb = 0; mb < perFile && done < totalMb; ++mb, ++done) {
            for (auto& v : block) v = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
}

double Seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Tool {
    const char* name;
    std::function<void(const std::string& src, const std::string& dst)> copy;
};

}  // namespace

int main(int argc, char** argv) {
    const int small = std::stoi(Arg(argc, argv, "--small", "20000"));
    const std::uint64_t largeMb = std::stoull(Arg(argc, argv, "--large-mb", "2048"));
    const int runs = std::stoi(Arg(argc, argv, "--runs", "5"));
    const fs::path base = fs::path(Arg(argc, argv, "--dir", fs::temp_directory_path().c_str())) /
                          ("copy_bench." + std::to_string(::getpid()));
    const fs::path src = base / "src", dst = base / "dst";

    struct statfs sfs {};
    ::statfs(base.parent_path().c_str(), &sfs);
    std::printf("copy_bench: %d small files + %llu MB of large files, %d runs, in %s (file system 0x%lx)\n", small,
                static_cast<unsigned long long>(largeMb), runs, base.c_str(), static_cast<unsigned long>(sfs.f_type));
    MakeSmallTree(src / "small", small);
    MakeLargeFiles(src / "large", largeMb);

    const Tool tools[] = {
        {"CopyFolder", [](auto& s, auto& d) {
             ZRBK::Reporter silent;
             ZRBK::CopyFolder(silent, s, d, ZRBK::kCopyMerge, false);
         }},
        {"cp -a", [](auto& s, auto& d) { RunTool({"cp", "-a", s, d}); }},
        {"rsync -a", [](auto& s, auto& d) { RunTool({"rsync", "-a", s + "/", d + "/"}); }},
    };
    const char* trees[] = {"small", "large", ""};
    std::map<std::string, std::map<std::string, std::vector<double>>> times;  // tree -> tool -> seconds
    for (int run = 0; run < runs; ++run) {
        for (const char* tree : trees) {
            // The order of the tools turns with each run, so none always
            // follows the same predecessor's writeback.
            for (size_t t = 0; t < std::size(tools); ++t) {
                const Tool& tool = tools[(t + static_cast<size_t>(run)) % std::size(tools)];
                ZRSTD::DeletePath(dst.string());
                ::sync();
                times[tree][tool.name].push_back(Seconds([&] { tool.copy((src / tree).string(), dst.string()); }));
            }
        }
        std::printf("  run %d done\n", run + 1);
        std::fflush(stdout);
    }
    ZRSTD::DeletePath(base.string());

    std::printf("\n%-8s %12s %12s %12s %14s %16s\n", "tree", "CopyFolder", "cp -a", "rsync -a", "CopyFolder/cp",
                "rsync/CopyFolder");
    for (const char* tree : trees) {
        auto& t = times[tree];
        double zr = Median(t["CopyFolder"]), cp = Median(t["cp -a"]), rs = Median(t["rsync -a"]);
        std::printf("%-8s %11.3fs %11.3fs %11.3fs %14.2f %16.2f\n", *tree ? tree : "all", zr, cp, rs, zr / cp, rs / zr);
    }
    // The spread says how far a single run can be trusted on this machine.
    std::printf("\nspread (fastest - slowest run):\n");
    for (const char* tree : trees)
        for (const Tool& tool : tools) {
            auto& v = times[tree][tool.name];
            std::printf("  %-6s %-10s %.3fs - %.3fs\n", *tree ? tree : "all", tool.name, *std::min_element(v.begin(), v.end()),
                        *std::max_element(v.begin(), v.end()));
        }
    std::printf("\nGoal: CopyFolder/cp at most 1.05, rsync/CopyFolder at least 1.5 (medians of %d runs).\n", runs);
    return 0;
}
