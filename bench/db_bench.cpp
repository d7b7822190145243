// The program's MySQL database step side by side with the plain tools:
// backup (ProcessSQL, which runs zrsqldmp, which runs mariadb-dump with the
// server's login) against `mariadb-dump --single-transaction DB > FILE`, and
// restore (ProcessSQL: drop, create, zrcmdbrs, mariadb) against
// `mariadb DB < FILE` into a freshly created database. Each measurement runs
// in a child process, so the peak memory printed is that of the largest
// process of its tree (the step's own process, the suite's tool or the
// client it wraps).
//
// Usage: db_bench --root INSTALLATION --socket SOCKET --dir WORK [--runs R]
//   INSTALLATION was made by `zrsuite init --db-socket SOCKET`; the database
//   is filled beforehand (bench/db_bench.sh does all of it).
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
#include <vector>

#include "database/db_info.h"
#include "database/process_sql.h"
#include "std/process.h"
#include "settings/srv_info.h"
#include "std/error.h"

namespace {

namespace fs = std::filesystem;

std::string Arg(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

struct Measure {
    double seconds;
    long peakKb;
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
                         ZRERR::MakeUpFullErrorDescription(ZRERR::ConvertCurrentException()).c_str());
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
    if (int code = ZRSTD::RunProcess(run).exitCode; code != 0) ZRSTD::ThrowGeneral(run.argv[0] + " failed with " + std::to_string(code));
}

void Step(bool restore, const std::string& folder) {
    ZRBK::RunRequest request;
    request.bRestore = restore;
    request.wstrBackupPath = folder;
    ZRBK::FlowData flow;
    auto storage = ZRBK::OpenSettingsStorage(flow);
    ZRBK::GetDatabaseInfo(ZRBK::PlaceOf(ZRBK::RunRequest{}), flow, *storage);  // the backup's facts: no version check
    ZRBK::ProcessSQL(ZRBK::PlaceOf(request), request.bAzureFormat, flow);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = Arg(argc, argv, "--root", "");
    const std::string socket = Arg(argc, argv, "--socket", "");
    const std::string dir = Arg(argc, argv, "--dir", "");
    const int runs = std::stoi(Arg(argc, argv, "--runs", "3"));
    if (root.empty() || socket.empty() || dir.empty()) {
        std::fprintf(stderr, "usage: db_bench --root INSTALLATION --socket SOCKET --dir WORK [--runs R]\n");
        return 2;
    }
    ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
    const std::string ours = dir + "/step", reference = dir + "/reference.sql";
    const std::vector<std::string> admin = {"--no-defaults", "--socket=" + socket, "--user=root"};
    auto adminSql = [&](const std::string& sql) {
        ZRSTD::ProcessRun run;
        run.argv = {"mariadb"};
        run.argv.insert(run.argv.end(), admin.begin(), admin.end());
        run.argv.insert(run.argv.end(), {"-e", sql});
        Exec(run);
    };
    const std::string recreate =
        "DROP DATABASE IF EXISTS zrsrv_db; CREATE DATABASE zrsrv_db DEFAULT CHARACTER SET ascii COLLATE ascii_general_ci";

    std::vector<double> dumpOurs, dumpRef, loadOurs, loadRef;
    long peakDump = 0, peakLoad = 0, peakDumpRef = 0, peakLoadRef = 0;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(ours);
        fs::create_directories(ours);
        fs::remove(reference);
        ::sync();
        Measure m = InChild([&] { Step(false, ours); });
        dumpOurs.push_back(m.seconds);
        peakDump = std::max(peakDump, m.peakKb);
        ::sync();
        m = InChild([&] {
            ZRSTD::ProcessRun run;
            run.argv = {"mariadb-dump"};
            run.argv.insert(run.argv.end(), admin.begin(), admin.end());
            run.argv.insert(run.argv.end(), {"--single-transaction", "--routines", "--triggers", "--events", "zrsrv_db"});
            run.output = reference;
            Exec(run);
        });
        dumpRef.push_back(m.seconds);
        peakDumpRef = std::max(peakDumpRef, m.peakKb);
        ::sync();

        m = InChild([&] { Step(true, ours); });
        loadOurs.push_back(m.seconds);
        peakLoad = std::max(peakLoad, m.peakKb);
        ::sync();
        m = InChild([&] {
            adminSql(recreate);
            ZRSTD::ProcessRun run;
            run.argv = {"mariadb"};
            run.argv.insert(run.argv.end(), admin.begin(), admin.end());
            run.argv.insert(run.argv.end(), {"--binary-mode", "zrsrv_db"});
            run.input = reference;
            Exec(run);
        });
        loadRef.push_back(m.seconds);
        peakLoadRef = std::max(peakLoadRef, m.peakKb);
        std::printf("run %d: backup %.2f s (mariadb-dump %.2f s), restore %.2f s (mariadb %.2f s)\n", i + 1,
                    dumpOurs.back(), dumpRef.back(), loadOurs.back(), loadRef.back());
        std::fflush(stdout);
    }
    const double dumpMb = static_cast<double>(fs::file_size(ours + "/orvsqldb.bkp")) / 1048576.0;
    std::printf("\ndump size: %.1f MB (reference %.1f MB)\n", dumpMb,
                static_cast<double>(fs::file_size(reference)) / 1048576.0);
    std::printf("%-10s %12s %12s %8s %14s %14s\n", "step", "zrbackup s", "plain s", "ratio", "peak MB", "plain peak MB");
    std::printf("%-10s %12.2f %12.2f %8.3f %14.1f %14.1f\n", "backup", Median(dumpOurs), Median(dumpRef),
                Median(dumpOurs) / Median(dumpRef), peakDump / 1024.0, peakDumpRef / 1024.0);
    std::printf("%-10s %12.2f %12.2f %8.3f %14.1f %14.1f\n", "restore", Median(loadOurs), Median(loadRef),
                Median(loadOurs) / Median(loadRef), peakLoad / 1024.0, peakLoadRef / 1024.0);
    return 0;
}
