// Round trip of parameter trees through our binary format, side by side with
// a JSON round trip (nlohmann::json dump + parse) of the same tree, and the
// peak memory of our round trip relative to the tree's own size.
//
// Usage: params_bench [repetitions]   (default 5; the median time counts)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "par/serialize.h"

using namespace ZRPAR;

namespace {

// 1000 sections of 100 values of every leaf kind; the last ten values of
// each section sit in a nested tree, and every seventh value is an array.
ParamsPtr ManyValues() {
    auto root = Params::Create();
    std::int64_t n = 0;
    for (int s = 0; s < 1000; ++s) {
        auto section = Params::Create();
        auto nested = Params::Create();
        for (int i = 0; i < 100; ++i, ++n) {
            Value value;
            switch (n % 7) {
                case 0: value = Value("some setting text " + std::to_string(n)); break;
                case 1: value = Value(n % 2 == 0); break;
                case 2: value = Value(static_cast<std::int32_t>(n * 7919)); break;
                case 3: value = Value(n * 1'000'003); break;
                case 4: value = Value(Binary(16, static_cast<std::uint8_t>(n))); break;
                case 5: value = Value(DateTime{1'700'000'000'000 + n}); break;
                default: value = Value(Array{Value(std::int32_t{1}), Value("two"), Value(n)}); break;
            }
            (i < 90 ? section : nested)->Replace("Value" + std::to_string(i), std::move(value));
        }
        section->Replace("Nested", Value(nested));
        root->Replace("Section" + std::to_string(s), Value(section));
    }
    return root;
}

ParamsPtr OneBigBlock() {
    Binary block(50u << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (auto& byte : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<std::uint8_t>(x);
    }
    auto root = Params::Create();
    root->Replace("Data", Value(std::move(block)));
    root->Replace("Name", Value("backup.zip"));
    return root;
}

double MaxRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

double MedianMs(int repetitions, const std::function<void()>& action) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        action();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// In a child process of its own, so that the high-water mark belongs to
// this case alone: the writer holds the tree and the buffer, the reader (a
// restore, normally another process) the buffer and the tree it builds.
void PrintPeakMemory(const char* name, const std::function<ParamsPtr()>& build) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const double start = MaxRssMb();
        ParamsPtr tree = build();
        const double treeMb = MaxRssMb() - start;
        const Binary bytes = SerializeToMemory(*tree);
        tree.reset();
        const ParamsPtr back = DeserializeFromMemory(bytes);
        const double peakMb = MaxRssMb() - start;
        std::printf("%-12s tree %.1f MB in memory, round-trip peak %.1f MB = %.2fx the tree\n", name, treeMb,
                    peakMb, peakMb / treeMb);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

void CompareWithJson(const char* name, const ParamsPtr& tree, int repetitions) {
    Binary bytes;
    ParamsPtr back;
    const double oursMs = MedianMs(repetitions, [&] {
        bytes = SerializeToMemory(*tree);
        back = DeserializeFromMemory(bytes);
    });
    if (!(*back == *tree)) {
        std::fprintf(stderr, "%s: the tree read back differs\n", name);
        std::exit(1);
    }

    const nlohmann::json document = nlohmann::json::parse(ToJson(*tree));
    std::string text;
    nlohmann::json parsed;
    const double jsonMs = MedianMs(repetitions, [&] {
        text = document.dump();
        parsed = nlohmann::json::parse(text);
    });
    if (parsed != document) {
        std::fprintf(stderr, "%s: the JSON read back differs\n", name);
        std::exit(1);
    }

    // Both rates use the same amount of data: the size of our encoding.
    const double mb = bytes.size() / 1e6;
    std::printf("%-12s ours %.1f MB, round trip %.1f ms = %.0f MB/s | JSON %.1f MB text, %.1f ms = %.0f MB/s | "
                "JSON takes %.1fx as long\n",
                name, mb, oursMs, mb / (oursMs / 1000), text.size() / 1e6, jsonMs, mb / (jsonMs / 1000),
                jsonMs / oursMs);
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    std::printf("peak memory (ru_maxrss above the start):\n");
    PrintPeakMemory("100k values", ManyValues);
    PrintPeakMemory("50 MB block", OneBigBlock);

    std::printf("serialise + deserialise, median of %d:\n", repetitions);
    CompareWithJson("100k values", ManyValues(), repetitions);
    CompareWithJson("50 MB block", OneBigBlock(), repetitions);
    return 0;
}
