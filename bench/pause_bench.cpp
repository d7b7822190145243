// How long the services are out of play because of the guard itself: the
// clever guard made and released with nothing in between, on an
// installation whose stand-in services run under supervisord. The pause
// (suspend in place) is set against the stop and start of the five
// services that it replaces.
//
//   pause_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "services/guards.h"
#include "services/service_installation.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Round {
    double take;     // guard made: services paused or stopped
    double release;  // guard gone: services resumed or started
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<Round> Measure(int rounds) {
    std::vector<Round> out;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto guard = std::make_unique<ZRBK::BackupCleverAutoStopServerServices>(false);
        auto t1 = Clock::now();
        guard->Release();
        auto t2 = Clock::now();
        if (guard->RecoveryFailed()) std::fprintf(stderr, "round %d: a process was lost\n", i);
        out.push_back({Ms(t1 - t0), Ms(t2 - t1)});
    }
    return out;
}

void Print(const char* name, std::vector<Round> rounds) {
    auto stat = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(field(r));
        std::sort(v.begin(), v.end());
        return std::make_pair(v[v.size() / 2], v.back());
    };
    auto [takeMed, takeMax] = stat([](const Round& r) { return r.take; });
    auto [relMed, relMax] = stat([](const Round& r) { return r.release; });
    auto [winMed, winMax] = stat([](const Round& r) { return r.take + r.release; });
    std::printf("%-6s rounds %3zu  take %8.1f ms (max %8.1f)  release %8.1f ms (max %8.1f)  window %8.1f ms (max %8.1f)\n",
                name, rounds.size(), takeMed, takeMax, relMed, relMax, winMed, winMax);
}

double MedianWindow(const std::vector<Round>& rounds) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.take + r.release);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    zrsvctest::ServicedInstallation inst;
    auto pause = Measure(rounds);
    ZRPRSS::SaveServerFlag("SrvOnlinePauseBackupDisable", true);
    auto stop = Measure(std::max(3, rounds / 10));
    Print("pause", pause);
    Print("stop", stop);
    std::printf("the pause window is %.1f%% of the stop window (%.0fx shorter)\n",
                100.0 * MedianWindow(pause) / MedianWindow(stop), MedianWindow(stop) / MedianWindow(pause));
}
