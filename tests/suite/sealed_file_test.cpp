// The sealed file form: round trips over the sizes where chunking and
// compression change course, and a table of damaged and foreign files,
// each refused before a byte the reader could not authenticate is given out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "seal/sealed_file.h"
#include "std/error.h"
#include "std/sha256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, ZRSEAL::kRunKeySize>;

// The key bytes follow from the seed, wrapping modulo 256, so MakeKey(1) and MakeKey(2) give the
// distinct keys used for the wrong-key and other-backup cases.
Key MakeKey(std::uint8_t seed) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return key;
}

// The seed fixes the output, so each run seals the same data. Two seeds give different data of the
// same length, as the "chunk from another file" case needs.
Bytes Random(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// Lines of a database dump: shrinks to about a third.
Bytes Text(std::size_t size) {
    // The fixed seed gives the same text on every call, so Text(n) is a prefix of Text(m) for n <
    // m.
    std::mt19937 gen(42);
    std::string text;
    for (int row = 0; text.size() < size; ++row)
        text += "INSERT INTO hosts (id, name, state) VALUES (" + std::to_string(row) + ", 'host-" +
                std::to_string(gen() % 1000000) + "', " + std::to_string(gen() % 5) + ");\n";
    // Cutting to the exact size may end the text inside a row.
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

// Writes `plain` in pieces of `piece` bytes.
Bytes Seal(const Bytes& plain, const Key& key, std::uint32_t chunkSize = ZRSEAL::kDefaultChunkSize,
           std::size_t piece = 100000, ZRSEAL::SealedTotals* totals = nullptr,
           ZRSEAL::Compression compression = ZRSEAL::Compression::kBySample) {
    // The Writer hands out sealed bytes through the callback, which appends them in order.
    Bytes sealed;
    ZRSEAL::Writer writer(key, [&](std::span<const std::uint8_t> b) { sealed.insert(sealed.end(), b.begin(), b.end()); },
                          chunkSize, compression);
    // The last piece is whatever remains: 250000 bytes in pieces of 100000 go in as 100000, 100000
    // and 50000. Empty data means Finish is called with no Write at all.
    for (std::size_t at = 0; at < plain.size(); at += piece)
        writer.Write({plain.data() + at, std::min(piece, plain.size() - at)});
    const ZRSEAL::SealedTotals t = writer.Finish();
    if (totals) *totals = t;
    return sealed;
}

struct Opened {
    Bytes plain;          // every byte the reader gave out
    std::string error;    // empty when the file was accepted
    bool compressed = false;
};

// The Reader pulls the sealed bytes through the callback, which gives as many as are asked for or
// as remain, and 0 once all are used.
Opened Open(const Bytes& sealed, const Key& key, std::size_t readSize = 65536) {
    Opened result;
    std::size_t at = 0;
    try {
        ZRSEAL::Reader reader(
            key,
            [&](std::span<std::uint8_t> out) {
                const std::size_t n = std::min(out.size(), sealed.size() - at);
                std::memcpy(out.data(), sealed.data() + at, n);
                at += n;
                return n;
            },
            "db.sealed");
        // Compressed is asked before any Read, so the reader knows it from the header alone.
        result.compressed = reader.Compressed();
        // Bytes given out before a refusal stay in result.plain, so callers can check that none
        // came from a part that failed authentication.
        Bytes buffer(readSize);
        while (const std::size_t n = reader.Read(buffer)) result.plain.insert(result.plain.end(), buffer.begin(), buffer.begin() + n);
    } catch (const ZRSTD::Error& e) {
        // Every refusal must be a general error. The full description is shown if the code
        // differs.
        EXPECT_EQ(e.Code(), ZRSTD::kErrorGeneral) << ZRSTD::MakeUpFullErrorDescription(e);
        result.error = e.what();
        // Since an empty error means the file was accepted, "?" stands in when an error has no
        // message.
        if (result.error.empty()) result.error = "?";
    }
    return result;
}

TEST(SealedFile, RoundTripsEverySize) {
    const std::size_t chunk = ZRSEAL::kDefaultChunkSize;
    struct Case {
        const char* what;
        Bytes plain;
        bool compressed;
        // Most cases keep kBySample, where the expected flag depends on the content.
        ZRSEAL::Compression compression = ZRSEAL::Compression::kBySample;
    };
    // One random chunk, then three chunks of text. With kBySample this is expected uncompressed,
    // so the choice rests on the start of the data, not on the whole of it.
    auto randomThenText = [] {
        Bytes b = Random(ZRSEAL::kDefaultChunkSize, 4);
        const Bytes t = Text(3 * ZRSEAL::kDefaultChunkSize);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    // The cases straddle the chunk size: one byte less, exactly one chunk, and one byte more, each
    // as text and as random data.
    const Case cases[] = {
        {"empty", {}, false},
        {"one byte", {0x42}, false},
        {"one chunk less a byte", Text(chunk - 1), true},
        {"exactly one chunk", Text(chunk), true},
        {"a chunk and a byte", Text(chunk + 1), true},
        {"exactly one chunk, random", Random(chunk, 1), false},
        {"a chunk and a byte, random", Random(chunk + 1, 2), false},
        {"many chunks of text", Text(9 * chunk + 123), true},
        {"many chunks, random", Random(5 * chunk + 7, 3), false},
        {"random sample, text after it", randomThenText(), false},
        // A dump: compressed whatever its first chunk holds.
        {"random sample, text after it, always compressed", randomThenText(), true, ZRSEAL::Compression::kAlways},
        {"empty, always compressed", {}, true, ZRSEAL::Compression::kAlways},
    };
    const Key key = MakeKey(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two piece sizes feed the writer with both small and large writes of the same data. Each
        // must give a file that opens to the same bytes.
        for (const std::size_t piece : {std::size_t{1000}, std::size_t{300000}}) {
            ZRSEAL::SealedTotals totals;
            const Bytes sealed = Seal(c.plain, key, chunk, piece, &totals, c.compression);
            EXPECT_EQ(totals.plainSize, c.plain.size());
            EXPECT_EQ(totals.sealedSize, sealed.size());
            EXPECT_EQ(totals.plainSha256, ZRSTD::Sha256Hex(c.plain));
            EXPECT_EQ(totals.compressed, c.compressed);
            // Empty data is skipped: half of zero leaves nothing to be smaller than.
            if (c.compressed && !c.plain.empty()) {
                EXPECT_LT(sealed.size(), c.plain.size() / 2);
            }
            EXPECT_TRUE(ZRSEAL::LooksSealed(sealed));
            // CheckLayout returns the number of stored chunks, as LayoutIsCheckedWithoutTheKey
            // shows. This check is positive even for empty data, so a sealed file always has at
            // least one chunk.
            EXPECT_GT(ZRSEAL::CheckLayout(std::span<const std::uint8_t, ZRSEAL::kHeaderSize>(sealed.data(),
                                                                                            ZRSEAL::kHeaderSize),
                                          sealed.size(), "db.sealed"),
                      0u);
            // Reads of odd sizes cross chunk and frame boundaries.
            for (const std::size_t readSize : {std::size_t{7}, std::size_t{70000}}) {
                const Opened opened = Open(sealed, key, readSize);
                EXPECT_EQ(opened.error, "");
                EXPECT_EQ(opened.compressed, c.compressed);
                EXPECT_TRUE(opened.plain == c.plain) << opened.plain.size() << " bytes of " << c.plain.size();
            }
        }
    }
    // Two seals of the same data share no chunk: each file has its own key.
    const Bytes plain = Random(3 * chunk, 5);
    // Same key, same data: the first 64 bytes after the header must still differ between the two
    // seals.
    const Bytes a = Seal(plain, key), b = Seal(plain, key);
    EXPECT_FALSE(std::equal(a.begin() + ZRSEAL::kHeaderSize, a.begin() + ZRSEAL::kHeaderSize + 64,
                            b.begin() + ZRSEAL::kHeaderSize));
}

// Chunks of a small chunk size, so a fixture of a few kilobytes has several.
constexpr std::uint32_t kChunk = 1024;
// A stored chunk of data that is not compressed is the plain chunk plus its authentication tag.
// The offsets below hold for the random fixture, which the size assertion confirms.
constexpr std::size_t kStored = kChunk + ZRSEAL::kTagSize;

// ChunkAt(0) is just past the header. For the random fixture, ChunkAt(4) is where its short last
// chunk starts.
std::size_t ChunkAt(std::size_t index) { return ZRSEAL::kHeaderSize + index * kStored; }

Bytes Chunk(const Bytes& sealed, std::size_t index) {
    // Clamping to the end of the file returns the short last chunk whole.
    return Bytes(sealed.begin() + ChunkAt(index), sealed.begin() + std::min(ChunkAt(index + 1), sealed.size()));
}

TEST(SealedFile, RefusesDamagedAndForeignFiles) {
    const Key key = MakeKey(1);
    const Bytes randomPlain = Random(4 * kChunk + 100, 6);  // four whole chunks and a short last one
    const Bytes textPlain = Text(40 * kChunk);
    const Bytes random = Seal(randomPlain, key, kChunk);
    const Bytes text = Seal(textPlain, key, kChunk);
    const Bytes otherFile = Seal(Random(4 * kChunk + 100, 7), key, kChunk);
    const Bytes otherBackup = Seal(randomPlain, MakeKey(2), kChunk);
    // Four full stored chunks, then 100 plain bytes and one tag, with nothing after them: the
    // random fixture was not compressed.
    ASSERT_EQ(random.size(), ChunkAt(4) + 100 + ZRSEAL::kTagSize);
    // The compressed file only needs to reach past ChunkAt(3), so the offset changed in it lies
    // inside the sealed data.
    ASSERT_GT(text.size(), ChunkAt(3));

    struct Case {
        const char* what;
        std::function<Bytes()> make;
        Key key;
        bool text = false;  // made from the compressed file
    };
    // The file is taken by value, so the shared fixtures stay intact for the later cases.
    auto changed = [](Bytes b, std::function<void(Bytes&)> change) {
        change(b);
        return b;
    };
    const Case cases[] = {
        {"a flipped byte in a chunk", [&] { return changed(random, [](Bytes& b) { b[ChunkAt(2) + 10] ^= 1; }); }, key},
        {"a flipped byte in a tag", [&] { return changed(random, [](Bytes& b) { b[ChunkAt(1) - 1] ^= 0x80; }); }, key},
        {"a flipped byte in compressed data",
         [&] { return changed(text, [](Bytes& b) { b[ChunkAt(1) + 3] ^= 4; }); }, key, true},
        {"two chunks swapped",
         [&] {
             return changed(random, [&](Bytes& b) {
                 // The chunks are read from the untouched fixture, because b is overwritten in
                 // place.
                 const Bytes one = Chunk(random, 1), two = Chunk(random, 2);
                 std::copy(two.begin(), two.end(), b.begin() + ChunkAt(1));
                 std::copy(one.begin(), one.end(), b.begin() + ChunkAt(2));
             });
         },
         key},
        {"the last chunk dropped", [&] { return Bytes(random.begin(), random.begin() + ChunkAt(4)); }, key},
        {"a middle chunk dropped",
         [&] { return changed(random, [](Bytes& b) { b.erase(b.begin() + ChunkAt(1), b.begin() + ChunkAt(2)); }); },
         key},
        {"a chunk from another file",
         [&] {
             return changed(random, [&](Bytes& b) {
                 // The other file has the same key and length, so its chunk 1 fits the same place
                 // and size. Only authentication can tell it apart.
                 const Bytes foreign = Chunk(otherFile, 1);
                 std::copy(foreign.begin(), foreign.end(), b.begin() + ChunkAt(1));
             });
         },
         key},
        {"a chunk from another backup",
         [&] {
             return changed(random, [&](Bytes& b) {
                 // The other backup holds the same data under another key, so its chunk 3 matches
                 // in position and length but not in key.
                 const Bytes foreign = Chunk(otherBackup, 3);
                 std::copy(foreign.begin(), foreign.end(), b.begin() + ChunkAt(3));
             });
         },
         key},
        {"another file's header",
         [&] {
             return changed(random, [&](Bytes& b) {
                 // The header comes from a file sealed with the same key, followed by the chunks
                 // of this one.
                 std::copy(otherFile.begin(), otherFile.begin() + ZRSEAL::kHeaderSize, b.begin());
             });
         },
         key},
        {"cut inside a chunk", [&] { return Bytes(random.begin(), random.begin() + ChunkAt(2) + 500); }, key},
        {"cut inside the last tag", [&] { return Bytes(random.begin(), random.end() - 3); }, key},
        {"the header alone", [&] { return Bytes(random.begin(), random.begin() + ZRSEAL::kHeaderSize); }, key},
        {"cut inside the header", [&] { return Bytes(random.begin(), random.begin() + 20); }, key},
        {"bytes after the last chunk", [&] { return changed(random, [](Bytes& b) { b.push_back(0); }); }, key},
        {"the compression flag changed", [&] { return changed(random, [](Bytes& b) { b[6] = 1; }); }, key},
        {"the file id changed", [&] { return changed(random, [](Bytes& b) { b[15] ^= 1; }); }, key},
        {"an unknown version", [&] { return changed(random, [](Bytes& b) { b[4] = 2; }); }, key},
        {"a chunk size out of bounds", [&] { return changed(random, [](Bytes& b) { b[11] = 0x40; }); }, key},
        {"not a sealed file", [&] { return changed(random, [](Bytes& b) { b[0] = 'X'; }); }, key},
        {"the wrong key", [&] { return random; }, MakeKey(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = c.make();
        // Reads of 100 bytes, far less than a chunk, let output begin before a later chunk is
        // refused.
        const Opened opened = Open(file, c.key, 100);
        EXPECT_NE(opened.error, "");
        // The message must name the file that was passed to the Reader.
        EXPECT_NE(opened.error.find("The file 'db.sealed' is damaged: "), std::string::npos) << opened.error;
        // Whatever was given out before the refusal is the file's own data.
        const Bytes& original = c.text ? textPlain : randomPlain;
        EXPECT_LE(opened.plain.size(), original.size());
        // Whatever was given out must be a prefix of the data that was sealed.
        EXPECT_TRUE(std::equal(opened.plain.begin(), opened.plain.end(), original.begin()));
    }
}

// Each byte of the file is flipped in turn, covering header, chunk bytes and tags alike. Every
// flip must be refused.
TEST(SealedFile, EveryChangedByteIsRefused) {
    const Key key = MakeKey(1);
    // One file is random and stays uncompressed, the other is text and is compressed, so both
    // paths are covered.
    for (const Bytes& plain : {Random(2 * kChunk + 10, 9), Text(6 * kChunk)}) {
        const Bytes sealed = Seal(plain, key, kChunk);
        for (std::size_t at = 0; at < sealed.size(); ++at) {
            Bytes file = sealed;
            file[at] ^= 0x01;
            const Opened opened = Open(file, key, 4096);
            // ASSERT stops at the first accepted flip instead of reporting thousands of failures.
            ASSERT_NE(opened.error, "") << "byte " << at << " of " << sealed.size();
            ASSERT_TRUE(std::equal(opened.plain.begin(), opened.plain.end(), plain.begin())) << "byte " << at;
        }
    }
}

TEST(SealedFile, LayoutIsCheckedWithoutTheKey) {
    const Bytes sealed = Seal(Random(4 * kChunk + 100, 8), MakeKey(1), kChunk);
    auto check = [](const Bytes& file, std::uint64_t size) {
        return ZRSEAL::CheckLayout(std::span<const std::uint8_t, ZRSEAL::kHeaderSize>(file.data(), ZRSEAL::kHeaderSize),
                                   size, "db.sealed");
    };
    // Four whole chunks and 100 more bytes are stored as five chunks.
    EXPECT_EQ(check(sealed, sealed.size()), 5u);
    // A whole chunk less still looks sound: only the key tells.
    EXPECT_EQ(check(sealed, sealed.size() - kStored), 4u);
    EXPECT_THROW(check(sealed, sealed.size() - 100 - 5), ZRSTD::Error);  // the last tag cut
    // A few bytes past the header are refused by the layout check.
    EXPECT_THROW(check(sealed, ZRSEAL::kHeaderSize + 3), ZRSTD::Error);
    Bytes foreign = sealed;
    // A single changed header byte makes the layout check fail without the key.
    foreign[5] = 9;
    EXPECT_THROW(check(foreign, foreign.size()), ZRSTD::Error);
    // Plain text is not taken for a sealed file.
    EXPECT_FALSE(ZRSEAL::LooksSealed(Text(100)));
}

}  // namespace
