// A download read while it comes down: a download started again is read
// once, and whichever side fails first stops the other and says why.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "cloud/byte_pipe.h"
#include "cloud/transfer_progress.h"
#include "std/error.h"
#include "std/io_seam.h"

namespace {

using ZRCLOUD::ByteReader;
using ZRCLOUD::ByteSink;
using ZRCLOUD::ReadWhileFetched;

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + i / 977);
    return data;
}

// Reads to the end into `got`, which keeps what came if a failure is raised.
void ReadAll(ByteReader& in, std::string& got) {
    char buffer[70000];
    for (size_t n; (n = in.Read(buffer, sizeof buffer)) != 0;) got.append(buffer, n);
}

TEST(BytePipe, ADownloadStartedAgainIsReadOnce) {
    const std::string data = Pattern(3u << 20);
    std::string got;
    // The pipe is smaller than the object: the download waits for the reader.
    ReadWhileFetched(
        [&](ByteSink& sink) {
            sink.Write(data.data(), 2u << 20);
            sink.Rewind(0);  // a broken transfer, sent again from its start
            sink.Write(data.data(), data.size());
        },
        [&](ByteReader& in) { ReadAll(in, got); }, 256 * 1024);
    EXPECT_TRUE(got == data) << got.size();
}

TEST(BytePipe, TheSideThatFailsFirstStopsTheOtherAndIsTheError) {
    const std::string data = Pattern(1u << 20);
    // The download fails midway: the reader has what came before, then the
    // download's error.
    std::string got;
    try {
        ReadWhileFetched(
            [&](ByteSink& sink) {
                sink.Write(data.data(), data.size());
                ZRSTD::ThrowGeneral("the service went away");
            },
            [&](ByteReader& in) { ReadAll(in, got); }, 64 * 1024);
        ADD_FAILURE() << "no error";
    } catch (const ZRSTD::Error& err) {
        EXPECT_NE(std::string(err.what()).find("the service went away"), std::string::npos) << err.what();
    }
    EXPECT_TRUE(got == data);

    // The reader gives up: the download stops instead of filling the pipe
    // for ever, and the reader's error is the one raised.
    std::atomic<bool> writeRefused = false;
    try {
        ReadWhileFetched(
            [&](ByteSink& sink) {
                try {
                    for (int i = 0; i < 1000; ++i) sink.Write(data.data(), data.size());
                } catch (const ZRSTD::Error&) {
                    writeRefused = true;
                    throw;
                }
            },
            [&](ByteReader& in) {
                char buffer[4096];
                in.Read(buffer, sizeof buffer);
                ZRSTD::ThrowGeneral("the archive is damaged");
            },
            64 * 1024);
        ADD_FAILURE() << "no error";
    } catch (const ZRSTD::Error& err) {
        EXPECT_NE(std::string(err.what()).find("the archive is damaged"), std::string::npos) << err.what();
    }
    EXPECT_TRUE(writeRefused);
}

// A stop asked for (SIGINT) ends a download read through the restore's
// progress at the next part's worth of bytes, and the download with it.
TEST(BytePipe, AStopEndsTheDownloadAtTheNextPart) {
    constexpr size_t kMiB = 1u << 20, kPart = 16 * kMiB, kTotal = 256 * kMiB;
    const std::string block = Pattern(kMiB);
    std::atomic<size_t> written = 0;
    size_t read = 0, stoppedAt = 0;
    ZRBK::Reporter reporter;
    ZRSTD::ClearStop();
    try {
        ReadWhileFetched(
            [&](ByteSink& sink) {
                for (size_t i = 0; i < kTotal / kMiB; ++i) {
                    sink.Write(block.data(), block.size());
                    written += block.size();
                }
            },
            [&](ByteReader& in) {
                ZRBK::ProgressReader progress(reporter, in, "zrbackup.zip", kTotal);
                char buffer[65536];
                for (size_t n; (n = progress.Read(buffer, sizeof buffer)) != 0;) {
                    read += n;
                    if (read >= 20 * kMiB && stoppedAt == 0) {
                        stoppedAt = read;
                        ZRSTD::RequestStop(SIGINT);
                    }
                }
            },
            4 * kMiB);
        ADD_FAILURE() << "the download was not stopped";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.SystemCode(), EINTR) << err.what();
    }
    ZRSTD::ClearStop();
    EXPECT_LE(read, stoppedAt + kPart);
    EXPECT_LT(written, kTotal);
}

}  // namespace
