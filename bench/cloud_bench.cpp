// Upload and download of one large file to the local S3 peer, through the
// S3 driver (signed, checksummed, in parts) and through `curl` moving the
// same bytes to the same peer, side by side. Each transfer runs in a fresh
// process so that its peak memory (maximum resident set) is its own; the
// runs alternate between the two and the median counts.
//
// With --upload-step: the cloud backup's upload step instead, for a backup
// folder holding one file of random (incompressible) and then of log-like
// (compressible) data, packed into the zip archive as it goes up
// (UploadPacked, as the backup does: one request when every file is stored,
// else 16 MB parts),
// against `curl -T` putting the same file; the load average is written
// beside each figure.
//
// With --download-step: the cloud restore's download step, for the same
// two folders packed and uploaded once: the archive unpacked into a fresh
// folder as it comes down (as the restore does now) against the archive
// downloaded into a file first and then unpacked from it (as it did
// before), and `curl -o` of the same object for scale.
//
// Usage: cloud_bench --port PORT --bucket NAME [--size-mb N] [--runs R] [--dir DIR] [--upload-step|--download-step]
//   (bench/cloud_bench.sh starts the peer and calls this)
// Internal: cloud_bench --transfer upload|download|pack|unpack|fetch-unpack --port P --bucket B --key K --file F
//   [--into FOLDER]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cloud/archive/zip_archive.h"
#include "cloud/backup_archive.h"
#include "cloud/byte_pipe.h"
#include "cloud/cloud_settings.h"
#include "cloud/open_store.h"
#include "fs/written_hashes.h"
#include "std/trace.h"

#include "measure.h"

namespace {

using zrbench::Median;
using zrbench::LoadAverage;

std::string Arg(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

// Runs a program; gives its wall time in seconds and its peak memory in MB.
struct Outcome {
    double seconds = 0;
    double peakMb = 0;
    double load = 0;  // the one-minute load average as the run ended
};

Outcome RunMeasured(std::vector<std::string> args) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.peakMb = usage.ru_maxrss / 1024.0;
    o.load = LoadAverage();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "'%s' failed (status %d)\n", args[0].c_str(), status);
        std::exit(1);
    }
    return o;
}

int Transfer(int argc, char** argv) {
    std::string what = Arg(argc, argv, "--transfer", "");
    // -tl N -tf FILE trace the transfer (request by request at level 5).
    ZRSTD::StartTrace(ZRSTD::GetTraceInfo(argc, argv), "cloud_bench");
    ZRCLOUD::CloudSettings settings;
    settings.s3.endpoint = "http://127.0.0.1:" + Arg(argc, argv, "--port", "0");
    settings.s3.pathStyle = true;
    settings.s3.partSize = std::stoull(Arg(argc, argv, "--part-mb", "16")) << 20;
    ZRCLOUD::CloudTarget target;
    target.type = ZRCLOUD::kCloudS3;
    target.container = Arg(argc, argv, "--bucket", "");
    target.login = "S3RVER";
    target.secret = ZRCLOUD::ProtectedSecret::Seal("S3RVER");
    auto store = ZRCLOUD::OpenObjectStore(target, settings);
    std::string key = Arg(argc, argv, "--key", ""), file = Arg(argc, argv, "--file", "");
    if (what == "upload") {
        store->Put(key, ZRCLOUD::FileSource(file));
    } else if (what == "pack") {
        ZRBK::UploadPacked(*store, key, file, [&](ZRCLOUD::ByteSink& sink, std::uint64_t) { ZRBK::PackBackupFolder(file, sink); });
    } else if (what == "unpack") {
        ZRCLOUD::ReadWhileFetched([&](ZRCLOUD::ByteSink& pipe) { store->Get(key, pipe); },
                                  [&](ZRCLOUD::ByteReader& in) {
                                      ZRCLOUD::ExtractZip(in, key, Arg(argc, argv, "--into", ""),
                                                            ZRSTD::RecordWrittenHash);
                                  });
    } else if (what == "fetch-unpack") {
        {
            ZRCLOUD::FileSink sink(file);
            store->Get(key, sink);
            sink.Close();
        }
        ZRCLOUD::ExtractZip(file, Arg(argc, argv, "--into", ""));
        std::filesystem::remove(file);
    } else {
        ZRCLOUD::FileSink sink(file);
        store->Get(key, sink);
    }
    return 0;
}

void WriteRandom(const std::string& path, std::uint64_t sizeMb) {
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t mb = 0; mb < sizeMb; ++mb) {
        for (auto& v : block) v = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// Lines like an event log's: deflate at level 1 takes them to about a fifth.
void WriteText(const std::string& path, std::uint64_t sizeMb) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 random(2);
    std::string line;
    for (std::uint64_t written = 0; written < (sizeMb << 20); written += line.size()) {
        line = "2026-12-13T22:" + std::to_string(random() % 60) + " host-" + std::to_string(random() % 997) +
               " event " + std::to_string(random() % 100000) + " state=ok agent=11.0." + std::to_string(random() % 9) +
               "\n";
        out << line;
    }
}

// A backup folder of one file of `kind` ("incompressible" or "compressible") data.
std::filesystem::path DataFolder(const std::filesystem::path& dir, const std::string& kind, std::uint64_t sizeMb) {
    const std::filesystem::path folder = dir / kind;
    std::filesystem::create_directories(folder);
    if (kind == "incompressible") WriteRandom(folder / "data.bin", sizeMb);
    else WriteText(folder / "data.bin", sizeMb);
    return folder;
}

// The upload step of a cloud backup against curl, for both kinds of data.
void UploadStep(const std::string& exe, const std::string& port, const std::string& bucket, std::uint64_t sizeMb,
                int runs, const std::filesystem::path& dir) {
    const std::string url = "http://127.0.0.1:" + port + "/" + bucket + "/curl-copy";
    std::printf("%-15s %-22s %-22s %6s %s\n", "data", "upload step (load)", "curl -T (load)", "ratio",
                "peak MB (step / curl)");
    for (const char* kind : {"incompressible", "compressible"}) {
        const std::filesystem::path folder = DataFolder(dir, kind, sizeMb);
        const std::string file = folder / "data.bin";
        std::vector<double> step, curl, stepLoad, curlLoad;
        double stepPeak = 0, curlPeak = 0;
        for (int run = 0; run < runs; ++run) {
            auto a = RunMeasured({exe, "--transfer", "pack", "--port", port, "--bucket", bucket, "--key", "zrbackup.zip",
                                  "--file", folder});
            auto b = RunMeasured({"curl", "-sS", "-f", "-o", "/dev/null", "-T", file, url});
            step.push_back(a.seconds);
            stepLoad.push_back(a.load);
            curl.push_back(b.seconds);
            curlLoad.push_back(b.load);
            stepPeak = std::max(stepPeak, a.peakMb);
            curlPeak = std::max(curlPeak, b.peakMb);
            std::fprintf(stderr, "%s run %d: upload step %.2f s (load %.1f), curl %.2f s (load %.1f)\n", kind, run + 1,
                         a.seconds, a.load, b.seconds, b.load);
        }
        char stepText[64], curlText[64];
        std::snprintf(stepText, sizeof stepText, "%.2f s (%.1f)", Median(step), Median(stepLoad));
        std::snprintf(curlText, sizeof curlText, "%.2f s (%.1f)", Median(curl), Median(curlLoad));
        std::printf("%-15s %-22s %-22s %6.2f %.0f / %.0f\n", kind, stepText, curlText, Median(step) / Median(curl),
                    stepPeak, curlPeak);
        std::fflush(stdout);
        std::filesystem::remove_all(folder);
    }
}

// The download step of a cloud restore, before and after, for both kinds of data.
void DownloadStep(const std::string& exe, const std::string& port, const std::string& bucket, std::uint64_t sizeMb,
                  int runs, const std::filesystem::path& dir) {
    const std::string url = "http://127.0.0.1:" + port + "/" + bucket + "/zrbackup.zip";
    std::printf("%-15s %-22s %-22s %-22s %s\n", "data", "streamed (load)", "file first (load)", "curl -o (load)",
                "peak MB (streamed / file first / curl)");
    for (const char* kind : {"incompressible", "compressible"}) {
        const std::filesystem::path folder = DataFolder(dir, kind, sizeMb), into = dir / "restored";
        RunMeasured({exe, "--transfer", "pack", "--port", port, "--bucket", bucket, "--key", "zrbackup.zip", "--file",
                     folder});
        std::filesystem::remove_all(folder);
        std::vector<double> streamed, fileFirst, curl, streamedLoad, fileFirstLoad, curlLoad;
        double streamedPeak = 0, fileFirstPeak = 0, curlPeak = 0;
        for (int run = 0; run < runs; ++run) {
            std::filesystem::create_directories(into);
            auto a = RunMeasured({exe, "--transfer", "unpack", "--port", port, "--bucket", bucket, "--key",
                                  "zrbackup.zip", "--into", into});
            std::filesystem::remove_all(into);
            std::filesystem::create_directories(into);
            auto b = RunMeasured({exe, "--transfer", "fetch-unpack", "--port", port, "--bucket", bucket, "--key",
                                  "zrbackup.zip", "--file", dir / "archive.zip", "--into", into});
            std::filesystem::remove_all(into);
            auto c = RunMeasured({"curl", "-sS", "-f", "-o", dir / "curl.zip", url});
            std::filesystem::remove(dir / "curl.zip");
            streamed.push_back(a.seconds);
            streamedLoad.push_back(a.load);
            fileFirst.push_back(b.seconds);
            fileFirstLoad.push_back(b.load);
            curl.push_back(c.seconds);
            curlLoad.push_back(c.load);
            streamedPeak = std::max(streamedPeak, a.peakMb);
            fileFirstPeak = std::max(fileFirstPeak, b.peakMb);
            curlPeak = std::max(curlPeak, c.peakMb);
            std::fprintf(stderr, "%s run %d: streamed %.2f s (load %.1f), file first %.2f s (load %.1f), curl %.2f s "
                                 "(load %.1f)\n",
                         kind, run + 1, a.seconds, a.load, b.seconds, b.load, c.seconds, c.load);
        }
        char text[3][64];
        std::snprintf(text[0], sizeof text[0], "%.2f s (%.1f)", Median(streamed), Median(streamedLoad));
        std::snprintf(text[1], sizeof text[1], "%.2f s (%.1f)", Median(fileFirst), Median(fileFirstLoad));
        std::snprintf(text[2], sizeof text[2], "%.2f s (%.1f)", Median(curl), Median(curlLoad));
        std::printf("%-15s %-22s %-22s %-22s %.0f / %.0f / %.0f\n", kind, text[0], text[1], text[2], streamedPeak,
                    fileFirstPeak, curlPeak);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (!Arg(argc, argv, "--transfer", "").empty()) return Transfer(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer failed: %s\n", e.what());
        return 1;
    }
    const std::string port = Arg(argc, argv, "--port", "");
    const std::string bucket = Arg(argc, argv, "--bucket", "bench");
    const std::uint64_t sizeMb = std::stoull(Arg(argc, argv, "--size-mb", "1024"));
    const int runs = std::stoi(Arg(argc, argv, "--runs", "3"));
    const std::filesystem::path dir = Arg(argc, argv, "--dir", "/tmp");
    if (port.empty()) {
        std::fprintf(stderr, "usage: cloud_bench --port PORT --bucket NAME [--size-mb N] [--runs R] [--dir DIR] "
                             "[--upload-step|--download-step]\n");
        return 2;
    }
    // The machine key that seals the secret lives in a private installation root.
    std::filesystem::create_directories(dir / "root");
    ::setenv("ZRSUITE_ROOT", (dir / "root").c_str(), 1);
    const std::string self = "/proc/self/exe";
    const std::string exe = std::filesystem::read_symlink(self);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--upload-step") == 0) {
            UploadStep(exe, port, bucket, sizeMb, runs, dir);
            return 0;
        }
        if (std::strcmp(argv[i], "--download-step") == 0) {
            DownloadStep(exe, port, bucket, sizeMb, runs, dir);
            return 0;
        }
    }

    const std::string file = dir / "payload.bin", back = dir / "back.bin";
    WriteRandom(file, sizeMb);
    const std::string url = "http://127.0.0.1:" + port + "/" + bucket + "/curl-copy";

    // The driver uploads in parts of the default size, and once more with a
    // part size above the file's, which sends it in one request as curl does
    // (the local peer assembles parts by copying them, which costs it time
    // that a single request does not).
    const std::string wholePartMb = std::to_string(sizeMb + 1);
    std::vector<double> upZr, upZrWhole, upCurl, downZr, downCurl, memZr;
    double memCurl = 0;
    for (int run = 0; run < runs; ++run) {
        auto zrUp = RunMeasured({exe, "--transfer", "upload", "--port", port, "--bucket", bucket, "--key", "zr-copy", "--file", file});
        auto zrUpWhole = RunMeasured({exe, "--transfer", "upload", "--port", port, "--bucket", bucket, "--key", "zr-whole",
                                      "--file", file, "--part-mb", wholePartMb});
        auto curlUp = RunMeasured({"curl", "-sS", "-f", "-o", "/dev/null", "-T", file, url});
        auto curlDown = RunMeasured({"curl", "-sS", "-f", "-o", back, url});
        auto zrDown = RunMeasured({exe, "--transfer", "download", "--port", port, "--bucket", bucket, "--key", "zr-copy", "--file", back});
        upZr.push_back(zrUp.seconds);
        upZrWhole.push_back(zrUpWhole.seconds);
        upCurl.push_back(curlUp.seconds);
        downZr.push_back(zrDown.seconds);
        downCurl.push_back(curlDown.seconds);
        memZr.push_back(std::max({zrUp.peakMb, zrUpWhole.peakMb, zrDown.peakMb}));
        memCurl = std::max({memCurl, curlUp.peakMb, curlDown.peakMb});
        std::printf("run %d: upload %.2f s in parts, %.2f s in one request (curl %.2f s), download %.2f s (curl %.2f s)\n",
                    run + 1, zrUp.seconds, zrUpWhole.seconds, curlUp.seconds, zrDown.seconds, curlDown.seconds);
    }
    std::filesystem::remove(file);
    std::filesystem::remove(back);
    const double mb = static_cast<double>(sizeMb);
    std::printf("\n%-20s %12s %12s %8s\n", "", "driver MB/s", "curl MB/s", "ratio");
    std::printf("%-20s %12.0f %12.0f %8.2f\n", "upload (16 MB parts)", mb / Median(upZr), mb / Median(upCurl),
                Median(upCurl) / Median(upZr));
    std::printf("%-20s %12.0f %12.0f %8.2f\n", "upload (one part)", mb / Median(upZrWhole), mb / Median(upCurl),
                Median(upCurl) / Median(upZrWhole));
    std::printf("%-20s %12.0f %12.0f %8.2f\n", "download", mb / Median(downZr), mb / Median(downCurl),
                Median(downCurl) / Median(downZr));
    std::printf("peak memory: driver %.1f MB, curl %.1f MB\n", *std::max_element(memZr.begin(), memZr.end()), memCurl);
    return 0;
}
