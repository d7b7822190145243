// The program's MySQL database step side by side with the stock tools:
// backup (ProcessSQL, which runs zrsqldmp) against
// `mariadb-dump --single-transaction DB > FILE` and, where installed,
// `mydumper --trx-consistency-only`; restore (ProcessSQL: drop, create,
// zrcmdbrs) against `mariadb DB < FILE` and `myloader` into a freshly
// created database. Every side flushes what it wrote to the disk inside its
// measured time (zrsqldmp does so itself; the others' files are synced
// after they end). The sides take turns: each run starts with another one,
// so a machine that gets busier or quieter favours none.
//
// Each measurement runs in a child process, so the peak memory printed is
// that of the largest process of its tree (the step's own process, the
// suite's tool or the stock tool).
//
// Usage: db_bench --root INSTALLATION --socket SOCKET --dir WORK [--runs R] [--threads T]
//   INSTALLATION was made by `zrsuite init --db-socket SOCKET`; the database
//   is filled beforehand (bench/db_bench.sh does all of it). T: the threads
//   of mydumper and myloader (default: as many as the suite's tools use).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/db_info.h"
#include "database/process_sql.h"
#include "settings/srv_info.h"
#include "std/error.h"
#include "std/process.h"

#include "measure.h"

namespace {

using zrbench::Median;

namespace fs = std::filesystem;

std::string Arg(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

struct Measure {
    double seconds = 0;
    long peakKb = 0;
};

// Runs `work` in a child process; its time and the peak memory of its tree.
Measure InChild(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        try {
            work();
            ::_exit(0);
        } catch (...) {
            std::fprintf(stderr, "db_bench: %s\n",
                         ZRSTD::MakeUpFullErrorDescription(ZRSTD::ConvertCurrentException()).c_str());
            ::_exit(1);
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "db_bench: a measured step failed\n");
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

void Exec(const ZRSTD::ProcessRun& run) {
    if (int code = ZRSTD::RunProcess(run).exitCode; code != 0)
        ZRSTD::ThrowGeneral(run.argv[0] + " failed with " + std::to_string(code));
}

// Flushes a file, or every file of a folder, to the disk.
void SyncPath(const std::string& path) {
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::directory_iterator(path)) SyncPath(entry.path());
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) ZRSTD::ThrowSystemError(errno, path);
    ::close(fd);
}

std::uint64_t SizeOf(const std::string& path) {
    if (!fs::is_directory(path)) return fs::file_size(path);
    std::uint64_t size = 0;
    for (const auto& entry : fs::directory_iterator(path)) size += entry.file_size();
    return size;
}

void Step(bool restore, const std::string& folder) {
    ZRBK::BackupPlace place;
    place.restore = restore;
    place.folder = folder;
    ZRBK::FlowData flow;
    auto storage = ZRBK::OpenSettingsStorage(flow);
    ZRBK::GetDatabaseInfo(ZRBK::BackupPlace{}, flow, *storage);  // the backup's facts: no version check
    ZRBK::Reporter silent;
    ZRBK::ProcessSQL(silent, place, false, flow);
}

// One way to back up and restore the database.
struct Side {
    std::string backupName, restoreName;
    std::string output;  // the dump file or folder, removed before each backup
    std::function<void()> backup, restore;
    std::vector<double> backupTimes, restoreTimes;
    long backupPeak = 0, restorePeak = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string root = Arg(argc, argv, "--root", "");
    const std::string socket = Arg(argc, argv, "--socket", "");
    const std::string dir = Arg(argc, argv, "--dir", "");
    const int runs = std::stoi(Arg(argc, argv, "--runs", "3"));
    const std::string threads =
        Arg(argc, argv, "--threads", std::to_string(std::clamp(std::thread::hardware_concurrency(), 2u, 4u)).c_str());
    if (root.empty() || socket.empty() || dir.empty()) {
        std::fprintf(stderr, "usage: db_bench --root INSTALLATION --socket SOCKET --dir WORK [--runs R] [--threads T]\n");
        return 2;
    }
    ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
    const std::vector<std::string> admin = {"--no-defaults", "--socket=" + socket, "--user=root"};
    auto tool = [&](const std::string& name, std::vector<std::string> args, const std::string& input = {},
                    const std::string& output = {}) {
        ZRSTD::ProcessRun run;
        run.argv = {name};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.input = input;
        run.output = output;
        // What a tool says on the side (mydumper's warnings) stays out of the figures.
        run.capture = output.empty();
        Exec(run);
    };
    auto recreate = [&] {
        std::vector<std::string> args = admin;
        args.insert(args.end(), {"-e", "DROP DATABASE IF EXISTS zrsrv_db; "
                                       "CREATE DATABASE zrsrv_db DEFAULT CHARACTER SET ascii COLLATE ascii_general_ci"});
        tool("mariadb", args);
    };

    std::vector<Side> sides;
    {
        Side s{"zrbackup", "zrbackup", dir + "/step", {}, {}, {}, {}, 0, 0};
        s.backup = [&, out = s.output] { Step(false, out); };
        s.restore = [&, out = s.output] { Step(true, out); };
        sides.push_back(std::move(s));
    }
    {
        Side s{"mariadb-dump", "mariadb", dir + "/reference.sql", {}, {}, {}, {}, 0, 0};
        s.backup = [&, out = s.output] {
            std::vector<std::string> args = admin;
            args.insert(args.end(), {"--single-transaction", "--routines", "--triggers", "--events", "zrsrv_db"});
            tool("mariadb-dump", args, {}, out);
            SyncPath(out);
        };
        s.restore = [&, out = s.output] {
            recreate();
            std::vector<std::string> args = admin;
            args.insert(args.end(), {"--binary-mode", "zrsrv_db"});
            tool("mariadb", args, out);
        };
        sides.push_back(std::move(s));
    }
    bool mydumper = true;
    try {
        ZRSTD::FindProgram("mydumper");
        ZRSTD::FindProgram("myloader");
    } catch (const ZRSTD::Error&) {
        mydumper = false;
        std::printf("mydumper/myloader are not installed (scripts/setup installs them): compared with mariadb only\n");
    }
    if (mydumper) {
        Side s{"mydumper", "myloader", dir + "/mydumper", {}, {}, {}, {}, 0, 0};
        // Chunks of about 64 MB of a table of 3 KB rows, so that its threads
        // share a large table the way zrsqldmp does.
        s.backup = [&, out = s.output] {
            tool("mydumper", {"--socket", socket, "--user", "root", "--database", "zrsrv_db", "--outputdir", out, "--threads",
                              threads, "--rows", "20000", "--trx-consistency-only", "--routines", "--triggers", "--events"});
            SyncPath(out);
        };
        s.restore = [&, out = s.output] {
            recreate();
            tool("myloader", {"--socket", socket, "--user", "root", "--database", "zrsrv_db", "--directory", out, "--threads",
                              threads, "--overwrite-tables"});
        };
        sides.push_back(std::move(s));
    }

    for (int run = 0; run < runs; ++run) {
        std::printf("run %d:", run + 1);
        for (bool restore : {false, true}) {
            for (std::size_t k = 0; k < sides.size(); ++k) {
                Side& side = sides[(k + static_cast<std::size_t>(run)) % sides.size()];
                if (!restore) {
                    fs::remove_all(side.output);
                    if (&side == &sides[0]) fs::create_directories(side.output);
                }
                ::sync();
                const Measure m = InChild(restore ? side.restore : side.backup);
                (restore ? side.restoreTimes : side.backupTimes).push_back(m.seconds);
                long& peak = restore ? side.restorePeak : side.backupPeak;
                peak = std::max(peak, m.peakKb);
                std::printf(" %s %.2f s", (restore ? side.restoreName : side.backupName).c_str(), m.seconds);
                std::fflush(stdout);
            }
        }
        std::printf("\n");
    }

    std::printf("\ndump size: zrbackup %.1f MB, mariadb-dump %.1f MB",
                static_cast<double>(SizeOf(sides[0].output + "/orvsqldb.bkp")) / 1048576.0,
                static_cast<double>(SizeOf(sides[1].output)) / 1048576.0);
    if (mydumper) std::printf(", mydumper %.1f MB", static_cast<double>(SizeOf(sides[2].output)) / 1048576.0);
    std::printf(" (median of %d runs, mydumper/myloader with %s threads)\n", runs, threads.c_str());
    std::printf("%-9s %-13s %10s %10s %10s\n", "step", "tool", "seconds", "ratio", "peak MB");
    for (bool restore : {false, true}) {
        const double reference = Median(restore ? sides[1].restoreTimes : sides[1].backupTimes);
        for (const Side& side : sides) {
            const double t = Median(restore ? side.restoreTimes : side.backupTimes);
            std::printf("%-9s %-13s %10.2f %10.3f %10.1f\n", restore ? "restore" : "backup",
                        (restore ? side.restoreName : side.backupName).c_str(), t, t / reference,
                        (restore ? side.restorePeak : side.backupPeak) / 1024.0);
        }
    }
    std::printf("(ratio: against mariadb-dump for the backup, mariadb for the restore)\n");
    return 0;
}
