// The sealed file form on one core, in memory: sealing and opening random
// data (stored, the cipher's own speed) and a compressible database dump
// (zstd, then the cipher), against AES-256-GCM over the same bytes as one
// message through EVP (what `openssl enc -aes-256-gcm` does) and against
// SHA-256 alone (the plain hash the writer keeps for the manifest). The
// median of RUNS, every kind measured once in each run, in processor time; the sealed size
// of the dump against its plain size; the peak memory of the process.
//
// Data: an 8 MiB block (random, or INSERT lines with random values) fed
// again and again up to SIZE_MB, so memory shows the form's own needs; the
// block is larger than a level-1 zstd window, so no repeat is found.
//
// Usage: seal_bench [--size-mb N] [--runs R]   (defaults 512, 5)
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "seal/sealed_file.h"
#include "std/sha256.h"

#include "measure.h"

namespace {

using zrbench::Median;
using zrbench::LoadAverage;

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBlock = 8 << 20;
constexpr std::size_t kPiece = 1 << 20;  // what a copy loop hands the writer at once

std::string Arg(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

Bytes RandomBlock() {
    std::mt19937_64 gen(42);
    Bytes b(kBlock);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
        const auto v = gen();
        std::memcpy(&b[i], &v, 8);
    }
    return b;
}

Bytes DumpBlock() {
    std::mt19937 gen(7);
    std::string text;
    for (int row = 0; text.size() < kBlock; ++row)
        text += "INSERT INTO `hst_events` (`id`, `host`, `type`, `created`, `text`) VALUES (" + std::to_string(row) +
                ", 'host-" + std::to_string(gen() % 100000) + "', " + std::to_string(gen() % 12) + ", '2026-12-" +
                std::to_string(10 + gen() % 4) + " " + std::to_string(gen() % 24) + ":" + std::to_string(gen() % 60) +
                ":00', 'scan " + std::to_string(gen()) + " finished');\n";
    text.resize(kBlock);
    return Bytes(text.begin(), text.end());
}

// Processor time of this thread: on a shared machine the wall clock
// measures the other work as much as ours.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Seconds(const std::function<void()>& work) {
    const double start = CpuSeconds();
    work();
    return CpuSeconds() - start;
}

const std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Feeds `block` to `use` in pieces until `total` bytes.
void Feed(const Bytes& block, std::size_t total, const std::function<void(std::span<const std::uint8_t>)>& use) {
    for (std::size_t done = 0; done < total; done += kPiece)
        use({block.data() + done % kBlock, std::min(kPiece, total - done)});
}

void Gcm(const Bytes& block, std::size_t total) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::array<std::uint8_t, 12> iv{};
    Bytes out(kPiece + 16);
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), iv.data());
    Feed(block, total, [&](std::span<const std::uint8_t> piece) {
        EVP_EncryptUpdate(ctx, out.data(), &len, piece.data(), static_cast<int>(piece.size()));
    });
    EVP_EncryptFinal_ex(ctx, out.data(), &len);
    EVP_CIPHER_CTX_free(ctx);
}

void Sha(const Bytes& block, std::size_t total) {
    ZRSTD::Sha256 sha;
    Feed(block, total, [&](std::span<const std::uint8_t> piece) { sha.Update(piece.data(), piece.size()); });
    sha.Digest();
}

// Seals into `sealed` (kept) or into a counter alone (`sealed` null).
std::uint64_t Seal(const Bytes& block, std::size_t total, Bytes* sealed) {
    ZRSEAL::Writer writer(kKey, [&](std::span<const std::uint8_t> b) {
        if (sealed) sealed->insert(sealed->end(), b.begin(), b.end());
    });
    Feed(block, total, [&](std::span<const std::uint8_t> piece) { writer.Write(piece); });
    return writer.Finish().sealedSize;
}

void Open(const Bytes& sealed) {
    std::size_t at = 0;
    ZRSEAL::Reader reader(
        kKey,
        [&](std::span<std::uint8_t> out) {
            const std::size_t n = std::min(out.size(), sealed.size() - at);
            std::memcpy(out.data(), sealed.data() + at, n);
            at += n;
            return n;
        },
        "bench");
    Bytes buffer(kPiece);
    while (reader.Read(buffer) > 0) {
    }
}

// The peak resident size (VmHWM) since the last ResetPeak.
long PeakRssKib() {
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        std::fclose(f);
    }
    return kib;
}

void ResetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t total = std::stoul(Arg(argc, argv, "--size-mb", "512")) << 20;
    const int runs = std::stoi(Arg(argc, argv, "--runs", "5"));
    const Bytes random = RandomBlock(), dump = DumpBlock();

    // Memory while sealing without keeping the output: the form's own.
    ResetPeak();
    const long baseKib = PeakRssKib();
    Seal(random, total, nullptr);
    Seal(dump, total, nullptr);
    const long sealingKib = PeakRssKib() - baseKib;

    // The sealed files the opening runs read (kept in memory once).
    Bytes sealedRandom, sealedDump;
    Seal(random, total, &sealedRandom);
    const std::uint64_t dumpSealedSize = Seal(dump, total, &sealedDump);

    struct Kind {
        const char* name;
        std::function<void()> work;
        std::vector<double> seconds;
    };
    std::vector<Kind> kinds = {
        {"aes-256-gcm (EVP, one message)", [&] { Gcm(random, total); }, {}},
        {"sha-256", [&] { Sha(random, total); }, {}},
        {"seal random (stored)", [&] { Seal(random, total, nullptr); }, {}},
        {"seal dump (zstd)", [&] { Seal(dump, total, nullptr); }, {}},
        {"open random", [&] { Open(sealedRandom); }, {}},
        {"open dump", [&] { Open(sealedDump); }, {}},
    };
    std::vector<double> loads;
    for (int r = 0; r < runs; ++r) {
        loads.push_back(LoadAverage());
        for (Kind& k : kinds) k.seconds.push_back(Seconds(k.work));
    }
    const double mb = static_cast<double>(total) / 1048576.0;
    const double gcm = mb / Median(kinds[0].seconds);
    std::printf("%-32s %10s %10s\n", "plain MB/s on one core", "MB/s", "x aes-gcm");
    for (const Kind& k : kinds) {
        const double rate = mb / Median(k.seconds);
        std::printf("%-32s %10.0f %10.2f\n", k.name, rate, rate / gcm);
    }
    std::printf("dump: %.0f MB plain, %.1f MB sealed (%.3f of plain)\n", mb, static_cast<double>(dumpSealedSize) / 1048576.0,
                static_cast<double>(dumpSealedSize) / static_cast<double>(total));
    std::printf("random: %.0f MB plain, %.1f MB sealed\n", mb, static_cast<double>(sealedRandom.size()) / 1048576.0);
    std::printf("memory while sealing %.0f MB twice: %ld KiB beyond the data blocks\n", mb, sealingKib);
    std::printf("load average: %.1f (median of the runs)\n", Median(loads));
}
