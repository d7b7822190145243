// How long a password given with -password stays readable by other users in
// /proc/PID/cmdline: starts PROGRAM -task -path DIR -password TOKEN RUNS
// times (on an empty installation, so nothing is backed up) and reads the
// child's command line from this process in a tight loop, from the moment
// the token appears (the exec) to the moment it is gone (main blanked it).
// Then the child is killed. Prints the median and the largest time and the
// number of shared libraries the child had mapped by then.
//
//   argv_bench PROGRAM RUNS ROOT
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

double Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The process's command line, or "" once it is gone.
std::string CommandLine(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The shared libraries the process has mapped.
size_t MappedLibraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libraries;
    for (std::string line; std::getline(maps, line);) {
        const size_t path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos) libraries.insert(line.substr(path));
    }
    return libraries.size();
}

struct Sample {
    double visibleMs = -1;  // -1: the token was never seen
    size_t libraries = 0;
};

Sample RunOnce(const std::string& program, const std::string& root, const std::string& token) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
        const std::string folder = root + "/backup";
        ::execl(program.c_str(), program.c_str(), "-task", "-path", folder.c_str(), "-password", token.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
    Sample sample;
    double seen = -1;
    for (;;) {
        // Empty while the exec replaces the process's memory: read on.
        const bool shows = CommandLine(file).find(token) != std::string::npos;
        if (shows && seen < 0) seen = Now();
        if (!shows && seen >= 0) {
            sample.visibleMs = Now() - seen;
            break;
        }
        if (!shows && ::waitpid(pid, nullptr, WNOHANG) == pid) return sample;  // ended unseen
    }
    sample.libraries = MappedLibraries(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PROGRAM RUNS ROOT\n", argv[0]);
        return 2;
    }
    const std::string program = argv[1], root = argv[3];
    const int runs = std::atoi(argv[2]);
    std::mt19937_64 random(std::random_device{}());
    std::vector<double> times;
    size_t libraries = 0, unseen = 0;
    for (int i = 0; i < runs; ++i) {
        const Sample s = RunOnce(program, root, "ZRSECRET" + std::to_string(random()));
        if (s.visibleMs < 0) {
            ++unseen;
            continue;
        }
        times.push_back(s.visibleMs);
        libraries = std::max(libraries, s.libraries);
    }
    if (times.empty()) {
        std::printf("%s: the password was never seen in %d runs\n", program.c_str(), runs);
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("%-40s runs %4zu  median %7.2f ms  p90 %7.2f ms  max %7.2f ms  libraries mapped %zu%s\n",
                program.c_str(), times.size(), times[times.size() / 2], times[times.size() * 9 / 10], times.back(),
                libraries, unseen ? (" (not seen in " + std::to_string(unseen) + " runs)").c_str() : "");
    return 0;
}
