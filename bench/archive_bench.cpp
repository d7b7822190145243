// The cloud archive (ZipWriter) of a folder of random data and of a folder
// of compressible text, each SIZE_MB megabytes in 128 MB files, against
// `cat` of the same bytes into one file: the time the archive step of a
// cloud backup takes before its first byte is sent. The median of RUNS,
// the page cache warm for both alike.
//
// Usage: archive_bench [--size-mb N] [--runs R] [--dir DIR]   (defaults 1024, 3, /var/tmp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cloud/archive/zip_archive.h"

#include "measure.h"

namespace {

using zrbench::Median;
using zrbench::LoadAverage;

namespace fs = std::filesystem;

std::string Arg(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

void Fill(const fs::path& folder, int sizeMb, bool random) {
    fs::create_directories(folder);
    std::string block(128 << 20, '\0');
    if (random) {
        std::mt19937_64 generator(42);
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            const auto value = generator();
            std::memcpy(block.data() + i, &value, 8);
        }
    } else {
        std::string text;
        for (size_t i = 0; text.size() < block.size(); ++i)
            text += "2026-12-13 05:06:41 host-" + std::to_string(i % 977) + " event " + std::to_string(i) + " ok\n";
        block = text.substr(0, block.size());
    }
    for (int i = 0; i < sizeMb / 128; ++i) std::ofstream(folder / ("part-" + std::to_string(i)), std::ios::binary) << block;
}

double Seconds(const std::function<void()>& work) {
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int sizeMb = std::stoi(Arg(argc, argv, "--size-mb", "1024"));
    const int runs = std::stoi(Arg(argc, argv, "--runs", "3"));
    const fs::path dir = fs::path(Arg(argc, argv, "--dir", "/var/tmp")) / ("archive_bench." + std::to_string(::getpid()));
    std::printf("%-14s %12s %12s %10s %6s\n", "data", "archive_s", "cat_s", "zip_MB", "load");
    for (bool random : {true, false}) {
        const fs::path source = dir / "source", zip = dir / "backup.zip", copy = dir / "cat";
        fs::remove_all(dir);
        Fill(source, sizeMb, random);
        std::vector<double> archive, cat, loads;
        for (int r = 0; r < runs; ++r) {
            loads.push_back(LoadAverage());
            archive.push_back(Seconds([&] {
                ZRCLOUD::ZipWriter writer(zip);
                writer.AddFolder(source, "");
                writer.Close();
            }));
            fs::remove(zip);
            cat.push_back(Seconds([&] {
                const std::string command = "cat '" + source.string() + "'/* > '" + copy.string() + "'";
                if (std::system(command.c_str()) != 0) std::exit(1);
            }));
            fs::remove(copy);
        }
        ZRCLOUD::ZipWriter writer(zip);
        writer.AddFolder(source, "");
        writer.Close();
        std::printf("%-14s %12.2f %12.2f %10.0f %6.1f\n", random ? "random" : "compressible", Median(archive), Median(cat),
                    static_cast<double>(fs::file_size(zip)) / 1048576.0, Median(loads));
    }
    fs::remove_all(dir);
}
