// Zip archives of backup folders: a tree goes in and comes back the same,
// and hostile archives are refused without a byte written outside the target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "cloud/archive/zip_archive.h"
#include "cloud/cloud_error.h"
#include "cloud/digest.h"
#include "cloud/streams.h"
#include "std/error.h"
#include "support/archive_sample.h"
#include "support/cloud_peers.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

TEST(ZipArchive, FolderTreeComesBackWhole) {
    zrtest::TempDir dir;
    fs::path src = dir / "src";
    Write(src / "srvinfo.dat", "settings");
    Write(src / "empty", "");
    Write(src / "data/cert/big.bin", std::string(3 << 20, 'z') + "end");
    fs::create_directories(src / "data/empty-folder");
    fs::create_symlink("cert/big.bin", src / "data/link");
    // Links out of the tree and non-ASCII names, as data folders hold them:
    // the links come back as links, never followed.
    fs::create_symlink("/etc", src / "data/outside");
    fs::create_symlink("../../../evil", src / "data/up");
    Write(src / "data/ünïcødé 日本語.txt", "names");
    fs::permissions(src / "srvinfo.dat", fs::perms(0750));
    Write(dir / "extra.txt", "extra");

    std::string zip = dir / "backup.zip";
    {
        ZRCLOUD::ZipWriter writer(zip);
        writer.AddFolder(src, "");
        writer.AddFile(dir / "extra.txt", "more/extra.txt");
        writer.Close();
    }
    fs::path out = dir / "out";
    fs::create_directory(out);
    ZRCLOUD::ExtractZip(zip, out);

    EXPECT_EQ(zrtest::ReadText(out / "srvinfo.dat"), "settings");
    EXPECT_EQ(fs::status(out / "srvinfo.dat").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::file_size(out / "empty"), 0u);
    EXPECT_TRUE(zrtest::ReadText(out / "data/cert/big.bin") == std::string(3 << 20, 'z') + "end");
    EXPECT_TRUE(fs::is_directory(out / "data/empty-folder"));
    EXPECT_EQ(fs::read_symlink(out / "data/link"), "cert/big.bin");
    EXPECT_EQ(fs::read_symlink(out / "data/outside"), "/etc");
    EXPECT_EQ(fs::read_symlink(out / "data/up"), "../../../evil");
    EXPECT_EQ(zrtest::ReadText(out / "data/ünïcødé 日本語.txt"), "names");
    EXPECT_EQ(zrtest::ReadText(out / "more/extra.txt"), "extra");
}

// Data that does not compress is stored, data that does is deflated, and
// stock tools open the archive either way.
TEST(ZipArchive, IncompressibleFilesAreStoredAndStockToolsReadTheArchive) {
    zrtest::TempDir dir;
    fs::path src = dir / "src";
    std::string random(2 << 20, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(random.data(), static_cast<std::streamsize>(random.size()));
    const zrtest::ArchiveSample sample(src, random, 2u << 20);

    const std::string zip = dir / "backup.zip";
    {
        ZRCLOUD::ZipWriter writer(zip);
        writer.AddFolder(src, "");
        writer.Close();
    }
    const auto listing = zrtest::Run("/usr/bin/unzip", {"-v", zip});
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    auto method = [&](const std::string& name) {
        std::istringstream in(listing.output);
        for (std::string line; std::getline(in, line);)
            if (line.ends_with(" " + name)) return line.find("Stored") != std::string::npos ? "stored" : "deflated";
        return "missing";
    };
    EXPECT_STREQ(method("packages/random.bin"), "stored");
    EXPECT_STREQ(method("text.txt"), "deflated");
    EXPECT_STREQ(method("small"), "deflated");

    sample.ExpectStockToolsExtract(zip, dir.Path());

    // The program's own reader takes it in one pass, the stored file whose
    // sizes follow its data included, and hashes each file as it writes it.
    const fs::path own = dir / "by-own";
    fs::create_directories(own);
    std::map<std::string, std::string> hashes;  // by size
    ZRCLOUD::FileReader in(zip);
    ZRCLOUD::ExtractZip(in, "backup.zip", own, [&](const struct stat& st, std::string sha) {
        hashes[std::to_string(st.st_size)] = std::move(sha);
    });
    EXPECT_TRUE(zrtest::ReadText(own / "packages/random.bin") == random);
    EXPECT_TRUE(zrtest::ReadText(own / "text.txt") == sample.text);
    EXPECT_EQ(fs::read_symlink(own / "link"), "text.txt");
    EXPECT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[std::to_string(random.size())], ZRCLOUD::HexLower(ZRCLOUD::Sha256(random)));
}

// A large file is deflated in chunks on several threads: files of several
// chunks (the last one short), of exactly one chunk and empty come back
// byte for byte through the stock tools and the program's own reader.
TEST(ZipArchive, FilesDeflatedInChunksComeBackWhole) {
    zrtest::TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 5 * ZRCLOUD::kDeflateChunk + 12345; ++i)
        text += "2026-12-13 05:06:41 host-" + std::to_string(i % 977) + " event " + std::to_string(i) + "\n";
    const std::map<std::string, std::string> files = {
        {"several.log", text}, {"one-chunk.log", text.substr(0, ZRCLOUD::kDeflateChunk)}, {"empty", ""}};
    for (const auto& [name, data] : files) Write(fs::path(dir / "src") / name, data);
    const std::string zip = dir / "backup.zip";
    {
        ZRCLOUD::ZipWriter writer(zip);
        writer.AddFolder(dir / "src", "");
        writer.Close();
    }
    auto expectWhole = [&](const fs::path& out) {
        for (const auto& [name, data] : files) EXPECT_TRUE(zrtest::ReadText(out / name) == data) << out / name;
    };
    const auto tested = zrtest::Run("/usr/bin/unzip", {"-t", zip});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"/usr/bin/unzip", {"-q", zip, "-d", dir / "by-unzip"}},
             {"/usr/bin/bsdtar", {"-xf", zip, "-C", dir / "by-bsdtar"}}}) {
        fs::create_directories(args.back());
        const auto r = zrtest::Run(tool, args);
        ASSERT_EQ(r.exitCode, 0) << tool << ": " << r.output;
        expectWhole(args.back());
    }
    fs::create_directories(dir / "by-own");
    ZRCLOUD::ExtractZip(zip, dir / "by-own");
    expectWhole(dir / "by-own");
}

// A file that shrinks while its chunks are deflated fails the archive, as
// one that shrinks while it is stored does.
TEST(ZipArchive, AFileThatShrinksWhileItIsDeflatedFailsTheArchive) {
    class ShrinkingSink : public ZRCLOUD::StringSink {
    public:
        explicit ShrinkingSink(fs::path file) : m_file(std::move(file)) {}
        // The file is cut before its first chunk is read, midway through
        // the chunks the threads take.
        void Write(const void* data, size_t size) override {
            if (Position() == 0) fs::resize_file(m_file, 10 * ZRCLOUD::kDeflateChunk + 7);
            StringSink::Write(data, size);
        }

    private:
        fs::path m_file;
    };
    zrtest::TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 40 * ZRCLOUD::kDeflateChunk; ++i) text += "event " + std::to_string(i) + "\n";
    Write(dir / "src/events.log", text);
    ShrinkingSink sink(dir / "src/events.log");
    ZRCLOUD::ZipWriter writer(sink, "zrbackup.zip");
    try {
        writer.AddFolder(dir / "src", "");
        ADD_FAILURE() << "the file was packed whole";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Code(), ZRCLOUD::kErrorArchive) << err.what();
        EXPECT_NE(std::string(err.what()).find("shrank"), std::string::npos) << err.what();
    }
}

// An archive of 65535 entries, as many as its end record can count and the
// number that record keeps for "see the zip64 end record", carries the
// zip64 end records, and the stock tools and the program's reader count its
// entries right.
TEST(ZipArchive, AnArchiveOf65535EntriesCountsThemInItsZip64EndRecords) {
    zrtest::TempDir dir;
    constexpr int kEntries = 0xFFFF;
    fs::create_directories(dir / "src");
    for (int i = 0; i < kEntries; ++i) std::ofstream(fs::path(dir / "src") / std::to_string(i));
    const std::string zip = dir / "many.zip";
    {
        ZRCLOUD::ZipWriter writer(zip);
        writer.AddFolder(dir / "src", "");
        writer.Close();
    }
    const auto tested = zrtest::Run("/usr/bin/unzip", {"-tq", zip});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    ZRCLOUD::ExtractZip(zip, out);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), kEntries);
}

// An archive cut off anywhere, in an entry's data, before or inside its
// central directory or before its end record, is refused.
TEST(ZipArchive, ACutOffArchiveIsRefused) {
    zrtest::TempDir dir;
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\n";
    Write(dir / "src/data/text.txt", text);
    Write(dir / "src/small", "small");
    fs::create_symlink("small", dir / "src/link");
    const std::string zip = dir / "whole.zip";
    {
        ZRCLOUD::ZipWriter writer(zip);
        writer.AddFolder(dir / "src", "");
        writer.Close();
    }
    const std::string bytes = zrtest::ReadText(zip);
    const size_t central = bytes.find(std::string("PK\x01\x02", 4));
    const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(central, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    for (size_t cut : {size_t{100}, bytes.size() / 3, central, central + 30, end, bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        const fs::path target = dir / ("out" + std::to_string(cut));
        fs::create_directories(target);
        Write(dir / "cut.zip", bytes.substr(0, cut));
        EXPECT_THROW(ZRCLOUD::ExtractZip(dir / "cut.zip", target), ZRSTD::Error);
    }
}

TEST(ZipArchive, UnclosedArchiveIsRemoved) {
    zrtest::TempDir dir;
    { ZRCLOUD::ZipWriter writer(dir / "partial.zip"); }
    EXPECT_FALSE(fs::exists(dir / "partial.zip"));
}

// An archive written into an upload that fails midway raises the upload's
// own error, not one of the archive library's, and is not closed.
TEST(ZipArchive, AFailingSinkRaisesItsOwnError) {
    class FailingSink : public ZRCLOUD::StringSink {
    public:
        void Write(const void* data, size_t size) override {
            if (Position() + size > (1u << 20)) ZRSTD::ThrowSystemError(ENOSPC, "the upload");
            StringSink::Write(data, size);
        }
    };
    zrtest::TempDir dir;
    std::string random(3 << 20, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(random.data(), static_cast<std::streamsize>(random.size()));
    Write(dir / "src/random.bin", random);
    FailingSink sink;
    ZRCLOUD::ZipWriter writer(sink, "zrbackup.zip");
    try {
        writer.AddFolder(dir / "src", "");
        writer.Close();
        ADD_FAILURE() << "the archive was closed";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.SystemCode(), ENOSPC) << err.what();
    }
}

// A zip written byte by byte, so an entry can say what no honest writer would.
class RawZip {
public:
    struct Entry {
        std::string name;
        std::string data;
        unsigned mode = 0100644;
        std::uint64_t declared = UINT64_MAX;  // the uncompressed size it claims (default: the data's)
    };
    explicit RawZip(std::vector<Entry> entries) {
        std::string central;
        for (auto& e : entries) {
            std::uint64_t declared = e.declared == UINT64_MAX ? e.data.size() : e.declared;
            bool zip64 = declared >= 0xFFFFFFFFu;
            std::string extra;
            if (zip64) {
                Put16(extra, 1);
                Put16(extra, 8);
                Put64(extra, declared);
            }
            std::uint32_t crc = Crc32(e.data);
            std::uint32_t offset = static_cast<std::uint32_t>(m_bytes.size());
            Put32(m_bytes, 0x04034b50);
            Put16(m_bytes, zip64 ? 45 : 20);
            Put16(m_bytes, 0);
            Put16(m_bytes, 0);  // stored
            Put16(m_bytes, 0);
            Put16(m_bytes, 0x21);
            Put32(m_bytes, crc);
            Put32(m_bytes, static_cast<std::uint32_t>(e.data.size()));
            Put32(m_bytes, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(declared));
            Put16(m_bytes, static_cast<std::uint16_t>(e.name.size()));
            Put16(m_bytes, static_cast<std::uint16_t>(extra.size()));
            m_bytes += e.name + extra + e.data;

            Put32(central, 0x02014b50);
            Put16(central, (3 << 8) | 45);  // made on a Unix system: the mode is in the attributes
            Put16(central, zip64 ? 45 : 20);
            Put16(central, 0);
            Put16(central, 0);
            Put16(central, 0);
            Put16(central, 0x21);
            Put32(central, crc);
            Put32(central, static_cast<std::uint32_t>(e.data.size()));
            Put32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(declared));
            Put16(central, static_cast<std::uint16_t>(e.name.size()));
            Put16(central, static_cast<std::uint16_t>(extra.size()));
            Put16(central, 0);
            Put16(central, 0);
            Put16(central, 0);
            Put32(central, e.mode << 16);
            Put32(central, offset);
            central += e.name + extra;
        }
        std::uint32_t start = static_cast<std::uint32_t>(m_bytes.size());
        m_bytes += central;
        Put32(m_bytes, 0x06054b50);
        Put16(m_bytes, 0);
        Put16(m_bytes, 0);
        Put16(m_bytes, static_cast<std::uint16_t>(entries.size()));
        Put16(m_bytes, static_cast<std::uint16_t>(entries.size()));
        Put32(m_bytes, static_cast<std::uint32_t>(central.size()));
        Put32(m_bytes, start);
        Put16(m_bytes, 0);
    }
    void Save(const std::string& path) const { std::ofstream(path, std::ios::binary) << m_bytes; }

private:
    static void Put16(std::string& s, std::uint16_t v) { s += static_cast<char>(v & 255), s += static_cast<char>(v >> 8); }
    static void Put32(std::string& s, std::uint32_t v) { Put16(s, v & 0xFFFF), Put16(s, static_cast<std::uint16_t>(v >> 16)); }
    static void Put64(std::string& s, std::uint64_t v) { Put32(s, v & 0xFFFFFFFF), Put32(s, static_cast<std::uint32_t>(v >> 32)); }
    static std::uint32_t Crc32(const std::string& data) {
        std::uint32_t crc = 0xFFFFFFFF;
        for (unsigned char c : data) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
        return ~crc;
    }
    std::string m_bytes;
};

struct HostileCase {
    const char* what;
    std::vector<RawZip::Entry> entries;
};

TEST(ZipArchive, HostileArchivesAreRefusedWithoutWritingOutsideTheTarget) {
    const unsigned kLink = 0120777, kDir = 040755;
    const HostileCase cases[] = {
        {"parent folder", {{"../evil", "x"}}},
        {"parent folder deeper", {{"ok/../../evil", "x"}}},
        {"parent folder with backslashes", {{"ok\\..\\..\\evil", "x"}}},
        {"absolute path", {{"/tmp/zr-hostile-absolute", "x"}}},
        {"link to nothing", {{"link", "", kLink}}},
        {"file through a link to an absolute path", {{"link", "/tmp", kLink}, {"link/zr-hostile-absolute", "x"}}},
        {"file through a link", {{"sub/", "", kDir}, {"link", "sub", kLink}, {"link/evil", "x"}}},
        {"file through a link out", {{"link", ".", kLink}, {"link/../evil", "x"}}},
        {"character device", {{"tty", "", 020644}}},
        {"block device", {{"disk", "", 060644}}},
        {"huge declared size", {{"bomb", "small", 0100644, 1ull << 50}}},
        {"more data than declared", {{"liar", std::string(4096, 'y'), 0100644, 16}}},
        {"same file twice", {{"twice", "a"}, {"twice", "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zrtest::TempDir dir;
        fs::path target = dir / "a/b/target";
        fs::create_directories(target);
        std::string zip = dir / "hostile.zip";
        RawZip(c.entries).Save(zip);
        EXPECT_THROW(ZRCLOUD::ExtractZip(zip, target), ZRSTD::Error);
        // Nothing beside the target, and nothing outside the temporary folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
        EXPECT_FALSE(fs::exists(dir / "a/evil"));
        EXPECT_FALSE(fs::exists(dir / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/zr-hostile-absolute"));
    }
}

TEST(ZipArchive, DamagedArchiveIsAnError) {
    zrtest::TempDir dir;
    Write(dir / "not.zip", "this is no zip archive at all");
    fs::create_directory(dir / "t");
    try {
        ZRCLOUD::ExtractZip(dir / "not.zip", dir / "t");
        ADD_FAILURE() << "no error";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Code(), ZRCLOUD::kErrorArchive) << err.what();
    }
}

}  // namespace
