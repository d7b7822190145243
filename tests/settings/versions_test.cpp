/*
 * Checks how ParseProductVersion packs a dotted version into a 64-bit number and how
 * UpgradeFirstStartFor maps that number to an upgrade level.
 */
#include <gtest/gtest.h>

#include "finish/restore_finish.h"
#include "settings/srv_info.h"

namespace {

// With three or more parts, each part fills a 16-bit field from the top: "1.2.3" gives
// 0x0001000200030000, and parts after the fourth are dropped. With fewer parts the value sits low:
// "1.2" gives 0x10002. Non-digits are skipped, so "x1" reads as 0 and "2y" as 2. "0369" is read as
// decimal 369, which is 0x171.
TEST(ParseProductVersion, Table) {
    struct Case {
        const char* text;
        std::uint64_t packed;
    } cases[] = {
        {"", 0},
        {"65535.65535.65535.65535", ~0ull},
        {"1.2.3", 0x0001000200030000ull},
        {"1.2.3.0", 0x0001000200030000ull},
        {"1.2.3.4.5", 0x0001000200030004ull},
        {"5.0.0369", 0x0005000001710000ull},
        {"1.2", 0x10002ull},
        {"7", 7},
        {"x1.2y.3.4", 0x0000000200030004ull},
        {"15.1.0.5000", 0x000F000100001388ull},
    };
    for (const auto& c : cases) EXPECT_EQ(ZRBK::ParseProductVersion(c.text), c.packed) << c.text;
    // Parts are not clipped to 16 bits.
    EXPECT_EQ(ZRBK::ParseProductVersion("0.0.0.70000"), 70000u);
}

// The levels go by packed value: 1 below 5.0.0369 (and for 0), 2 from 5.0.0369 through 5.0.0408.x,
// 3 from 5.0.0409 through 5.0.999.65535, and 4 from 5.0.1000.0 on.
TEST(UpgradeFirstStart, Thresholds) {
    using ZRBK::ParseProductVersion;
    struct Case {
        std::uint64_t version;
        std::uint32_t upgrade;
    } cases[] = {
        {0, 1},
        {ParseProductVersion("5.0.0368.65535"), 1},
        {ParseProductVersion("5.0.0369"), 2},
        {ParseProductVersion("5.0.0408.9"), 2},
        {ParseProductVersion("5.0.0409"), 3},
        {ParseProductVersion("5.0.999.65535"), 3},
        {ParseProductVersion("5.0.1000.0"), 4},
        {ParseProductVersion("15.1.0.5000"), 4},
    };
    for (const auto& c : cases) EXPECT_EQ(ZRBK::UpgradeFirstStartFor(c.version), c.upgrade) << std::hex << c.version;
}

}  // namespace
