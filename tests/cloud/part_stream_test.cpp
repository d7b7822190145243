// The sink of a streamed upload: a stop asked for (SIGINT, SIGTERM) ends the
// upload at the next part, whatever sending a part does.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "cloud/part_stream.h"
#include "std/error.h"
#include "std/io_seam.h"

namespace {

TEST(PartStream, AStopEndsTheUploadAtTheNextPart) {
    constexpr size_t kPart = 1u << 20, kPiece = kPart / 4;
    const std::string data(8 * kPart, 'p');
    std::atomic<unsigned> sent = 0;
    size_t written = 0;
    ZRSTD::ClearStop();
    try {
        ZRCLOUD::PartStream parts("zrbackup.zip", kPart, false,
                                  [&](const ZRCLOUD::PartDigester::Part&, const ZRCLOUD::StringSource&) { ++sent; });
        for (; written < data.size(); written += kPiece) {
            if (written == kPart + kPiece) ZRSTD::RequestStop(SIGINT);
            parts.Write(data.data() + written, kPiece);
        }
        ZRCLOUD::PartDigester::Part last;
        parts.Finish(last);
        ADD_FAILURE() << "the upload was not stopped";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.SystemCode(), EINTR) << err.what();
    }
    ZRSTD::ClearStop();
    // The second part was about to be handed on when the stop was taken.
    EXPECT_EQ(written, 2 * kPart);
    EXPECT_EQ(sent, 1u);
}

}  // namespace
