// A folder that puts an archive writer through its cases — data that does
// not compress, data that does, a tiny file and a link — and the check that
// the stock tools (`unzip`, `bsdtar`) extract an archive of it unchanged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/cloud_peers.h"
#include "support/run.h"

namespace zrtest {

struct ArchiveSample {
    std::string random;  // packages/random.bin
    std::string text;    // text.txt, lines of events

    // Writes the sample into `src` (made here): `random` as given, about
    // `textSize` bytes of text.
    ArchiveSample(const std::filesystem::path& src, std::string randomBytes, size_t textSize)
        : random(std::move(randomBytes)) {
        for (int i = 0; text.size() < textSize; ++i)
            text += "event " + std::to_string(i) + " on host-" + std::to_string(i % 97) + "\n";
        std::filesystem::create_directories(src / "packages");
        std::ofstream(src / "packages/random.bin", std::ios::binary) << random;
        std::ofstream(src / "text.txt", std::ios::binary) << text;
        std::ofstream(src / "small", std::ios::binary) << "small";
        std::filesystem::create_symlink("text.txt", src / "link");
    }

    // Each stock tool extracts `zip` into a folder of its own under `work`.
    void ExpectStockToolsExtract(const std::string& zip, const std::filesystem::path& work) const {
        for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"/usr/bin/unzip", {"-q", zip, "-d", work / "by-unzip"}},
                 {"/usr/bin/bsdtar", {"-xf", zip, "-C", work / "by-bsdtar"}}}) {
            SCOPED_TRACE(tool);
            const std::filesystem::path out = args.back();
            std::filesystem::create_directories(out);
            const auto r = Run(tool, args);
            ASSERT_EQ(r.exitCode, 0) << r.output;
            EXPECT_TRUE(ReadText(out / "packages/random.bin") == random);
            EXPECT_TRUE(ReadText(out / "text.txt") == text);
            EXPECT_EQ(ReadText(out / "small"), "small");
            EXPECT_EQ(std::filesystem::read_symlink(out / "link"), "text.txt");
        }
    }
};

}  // namespace zrtest
