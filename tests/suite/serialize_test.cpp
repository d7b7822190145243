/*
 * Checks the tree blob format from both ends: round trips of every value kind, the exact byte
 * layout, the depth and memory limits, and a wide set of truncated, damaged and hand-built inputs
 * that reading must refuse with a bad-format error and a given reason. Hand-built payloads go
 * through Seal, which adds a correct header, length and CRC-32, so the damage reaches the payload
 * parser instead of stopping at the checksum. ByteLayout ties Seal to the real writer, which is
 * what lets the hostile cases rely on it. File tests run inside a TempFolder that removes itself.
 */
#include "par/serialize.h"

#include <gtest/gtest.h>

#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <zlib.h>

#include "std/error.h"

using namespace ZRPAR;

namespace {

// A tree with every kind, nested trees, arrays of trees and of arrays, and edge values.
ParamsPtr Sample() {
    // The leaf goes into `nested`, and a clone of it into `trees`, so the same subtree appears at
    // two depths.
    auto leaf = Params::Create();
    leaf->Replace("name", Value("leaf"));
    leaf->Replace("on", Value(false));

    auto nested = Params::Create();
    nested->Replace("leaf", Value(leaf));
    nested->Replace("empty", Value(Params::Create()));

    auto tree = Params::Create();
    tree->Replace("", Value("empty name"));
    // The explicit length of 12 keeps the bytes after the embedded NUL, which building from the
    // bare char pointer would cut off after six bytes.
    tree->Replace("string", Value(std::string("h\xc3\xa9llo\0world", 12)));
    tree->Replace("empty string", Value(""));
    tree->Replace("bool", Value(true));
    tree->Replace("int min", Value(std::numeric_limits<std::int32_t>::min()));
    tree->Replace("long max", Value(std::numeric_limits<std::int64_t>::max()));
    tree->Replace("binary", Value(Binary{0, 1, 0x7f, 0x80, 0xff}));
    tree->Replace("empty binary", Value(Binary{}));
    tree->Replace("date", Value(DateTime{-1}));
    tree->Replace("nested", Value(nested));
    tree->Replace("trees", Value(Array{Value(leaf->Clone()), Value(Params::Create())}));
    // Arrays hold arrays and mix kinds in one array; the 300-byte binary needs a two-byte varint
    // length, since 300 is above 127.
    tree->Replace("mixed", Value(Array{Value(std::int32_t{1}), Value(Array{Value("in"), Value(Array{})}),
                                       Value(DateTime{42}), Value(Binary(300, 0xab))}));
    // A 200-byte name takes a two-byte varint and a 70000-byte string a three-byte one, as 70000
    // lies between 2^14 = 16384 and 2^21.
    tree->Replace(std::string(200, 'n'), Value(std::string(70000, 's')));  // multi-byte varints
    return tree;
}

// A tree of `levels` nested trees (the root counts as one).
ParamsPtr NestedTrees(int levels) {
    auto root = Params::Create();
    auto tree = root;
    // Each pass hangs a child named "a" under the current tree and descends into it, so `levels` =
    // 3 gives root, then "a", then "a" again.
    for (int i = 1; i < levels; ++i) {
        auto child = Params::Create();
        tree->Replace("a", Value(child));
        tree = child;
    }
    return root;
}

// A root tree holding `levels` nested arrays.
ParamsPtr NestedArrays(int levels) {
    // The innermost array is empty, and each of the `levels` - 1 passes wraps the current value in
    // a one-item array, so `levels` arrays nest in all below the root tree.
    Value value{Array{}};
    for (int i = 1; i < levels; ++i) value = Value(Array{value});
    auto root = Params::Create();
    root->Replace("a", value);
    return root;
}

// The code of the error that `action` raises, 0 when none.
int ErrorCode(const std::function<void()>& action) {
    // Only ZRSTD::Error is caught; any other exception goes on to the test framework.
    try {
        action();
    } catch (const ZRSTD::Error& err) {
        return err.Code();
    }
    return 0;
}

// Reading `data` must fail with ZRPAR 1043, for `reason` when one is given.
void ExpectBadFormat(const Binary& data, const std::string& label, const std::string& reason = {},
                     std::uint64_t maxMemory = kMaxTreeMemory) {
    try {
        DeserializeFromMemory(data, maxMemory);
        ADD_FAILURE() << label << ": accepted";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Module(), "ZRPAR") << label;
        EXPECT_EQ(err.Code(), kErrorBadFormat) << label;
        // A given reason must be the error's only parameter, not just one of them.
        if (!reason.empty()) {
            EXPECT_EQ(err.Params(), std::vector<std::string>{reason}) << label;
        }
    }
}

// A complete blob around `payload`, with a correct length and checksum, so
// that a damaged payload reaches the parser.
Binary Seal(const Binary& payload) {
    // Same header as in ByteLayout: the magic, version 1 and zero flags, then the payload length
    // in 8 bytes and the CRC-32 in 4, both least significant byte first; a length of 8 gives 8, 0,
    // 0, 0, 0, 0, 0, 0.
    Binary out = {'Z', 'R', 'P', 'T', 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> (8 * i)));
    // zlib's crc32 started from 0 computes the plain CRC-32 of the payload, as the reader checks
    // it.
    const auto crc = crc32(0, payload.data(), static_cast<uInt>(payload.size()));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Concatenates `times` copies of `part` and then `tail`: Repeat({1, 1, 'a', 7}, 2, {0}) gives a
// root with "a" holding a tree with "a" holding an empty tree.
Binary Repeat(const Binary& part, int times, const Binary& tail) {
    Binary out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zrpar.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string's own buffer and creates a folder of that
        // unique name.
        m_path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }
    std::size_t Count() const {
        // Counts only the folder's direct entries, which is enough to spot a leftover temporary
        // file.
        return std::distance(std::filesystem::directory_iterator(m_path), std::filesystem::directory_iterator());
    }

private:
    std::filesystem::path m_path;
};

}  // namespace

TEST(Serialize, RoundTripsEveryKind) {
    const auto tree = Sample();
    const Binary bytes = SerializeToMemory(*tree);
    const auto back = DeserializeFromMemory(bytes);
    EXPECT_EQ(*back, *tree);
    // One canonical form: writing what was read gives the same bytes.
    EXPECT_EQ(SerializeToMemory(*back), bytes);

    // A default-constructed Params must also survive the trip and come back empty.
    const auto empty = DeserializeFromMemory(SerializeToMemory(Params()));
    EXPECT_TRUE(empty->Empty());
}

TEST(Serialize, ByteLayout) {
    Params tree;
    tree.Replace("a", Value(std::int32_t{1}));
    // The payload reads: value count 1, name length 1, "a", kind byte 3, then the Int in four
    // bytes, least significant first; so the payload length is 8.
    const Binary expected = {'Z', 'R', 'P', 'T', 1, 0, 0, 0,  // magic, version, flags
                             8, 0, 0, 0, 0, 0, 0, 0,          // payload length
                             0x09, 0x15, 0x4b, 0x33,          // CRC-32
                             1, 1, 'a', 3, 1, 0, 0, 0};       // one value "a", Int 1
    EXPECT_EQ(SerializeToMemory(tree), expected);
    EXPECT_EQ(Seal({1, 1, 'a', 3, 1, 0, 0, 0}), expected);
}

TEST(Serialize, DepthLimit) {
    // NestedTrees(kMaxDepth) is the deepest tree that is accepted; for arrays the root tree counts
    // as a level too, so kMaxDepth - 1 arrays reach the same depth.
    EXPECT_EQ(*DeserializeFromMemory(SerializeToMemory(*NestedTrees(kMaxDepth))), *NestedTrees(kMaxDepth));
    EXPECT_EQ(*DeserializeFromMemory(SerializeToMemory(*NestedArrays(kMaxDepth - 1))), *NestedArrays(kMaxDepth - 1));
    // Writing refuses what reading would refuse.
    EXPECT_EQ(ErrorCode([] { SerializeToMemory(*NestedTrees(kMaxDepth + 1)); }), kErrorLimit);
    EXPECT_EQ(ErrorCode([] { SerializeToMemory(*NestedArrays(kMaxDepth)); }), kErrorLimit);
}

TEST(Serialize, EveryTruncationAndBitFlipIsRejected) {
    Params tree;
    tree.Replace("s", Value("ab"));
    tree.Replace("t", Value(Array{Value(true), Value(std::int64_t{-2})}));
    const Binary good = SerializeToMemory(tree);

    // Every strict prefix, from empty up to one byte short, must be refused.
    for (std::size_t length = 0; length < good.size(); ++length)
        ExpectBadFormat(Binary(good.begin(), good.begin() + length), "prefix " + std::to_string(length));
    // Each single-bit flip must be refused: in the payload the CRC-32 catches it, since it detects
    // any single-bit error, and a flip in the header fails whichever header check it hits.
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        Binary damaged = good;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ExpectBadFormat(damaged, "bit " + std::to_string(bit));
    }
}

TEST(Serialize, HostileInputIsRejected) {
    const Binary good = SerializeToMemory(*Sample());
    // Copies the sample blob with one byte changed; the offsets follow ByteLayout: 0 in the magic,
    // 4 the version, 6 the flags, 8 the length's low byte, 16 the CRC's first byte.
    auto withHeaderByte = [&](std::size_t at, std::uint8_t value) {
        Binary b = good;
        b[at] = value;
        return b;
    };
    Binary trailing = good;
    trailing.push_back(0);
    // Nine 0xff bytes give 63 set bits and the final 0x01 sets bit 63, so this varint is 2^64 - 1,
    // the largest that fits.
    const Binary hugeVarint = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};

    // In the sealed payloads the bytes are: value count, name length, name, kind byte, then the
    // value; as their reasons show, kind 1 is a string, 2 a bool, 3 an Int, 4 a long, 5 a binary,
    // 7 a tree and 8 an array.
    const struct {
        const char* label;
        // A count is refused up front when it exceeds what is left: "count beyond data" claims
        // three values where bytes for one follow. "Duplicate names" gets the same reason as
        // unsorted ones, so names must strictly increase.
        Binary data;
        // The eleven-byte varint is too long whatever its value; a 0x02 in the tenth byte would
        // set bit 64; 0x81 0x00 spells 1 with a needless zero group. The binary length 0xff ×4,
        // 0x0f is 2^32 - 1.
        const char* reason;
    } cases[] = {
        {"empty", {}, "truncated header"},
        {"bad magic", withHeaderByte(0, 'X'), "bad magic"},
        {"version 2", withHeaderByte(4, 2), "unsupported format version"},
        {"flags", withHeaderByte(6, 1), "unknown flags"},
        {"payload length says more", withHeaderByte(8, static_cast<std::uint8_t>(good[8] + 1)),
         "payload length mismatch"},
        {"trailing garbage after the blob", trailing, "payload length mismatch"},
        {"checksum", withHeaderByte(16, static_cast<std::uint8_t>(good[16] ^ 0x01)), "checksum mismatch"},
        // Sealed payloads with a correct checksum: the parser itself must refuse them.
        {"empty payload", Seal({}), "truncated data"},
        {"trailing byte after the tree", Seal({0, 0}), "trailing bytes"},
        {"huge value count", Seal(hugeVarint), "count beyond end of data"},
        {"count beyond data", Seal({3, 1, 'a', 2, 1}), "count beyond end of data"},
        {"huge name length", Seal(Repeat({1}, 1, hugeVarint)), "length beyond end of data"},
        {"huge string length", Seal(Repeat({1, 1, 'a', 1}, 1, hugeVarint)), "length beyond end of data"},
        {"huge binary length", Seal({1, 1, 'a', 5, 0xff, 0xff, 0xff, 0xff, 0x0f}), "length beyond end of data"},
        {"huge array count", Seal(Repeat({1, 1, 'a', 8}, 1, hugeVarint)), "count beyond end of data"},
        {"varint of 11 bytes", Seal({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}),
         "varint too long"},
        {"varint beyond 64 bits", Seal({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}), "varint overflow"},
        {"overlong varint", Seal({0x81, 0x00, 1, 'a', 3, 0, 0, 0, 0}), "overlong varint"},
        {"kind 0", Seal({1, 1, 'a', 0, 0}), "unknown value kind"},
        {"kind 9", Seal({1, 1, 'a', 9, 0}), "unknown value kind"},
        {"array item kind 0", Seal({1, 1, 'a', 8, 1, 0, 0}), "unknown value kind"},
        {"bool 2", Seal({1, 1, 'a', 2, 2}), "bad boolean"},
        {"truncated int", Seal({1, 1, 'a', 3, 1, 0, 0}), "truncated data"},
        {"truncated long", Seal({1, 1, 'a', 4, 1, 0, 0, 0, 0, 0, 0}), "truncated data"},
        {"unsorted names", Seal({2, 1, 'b', 2, 1, 1, 'a', 2, 1}), "names out of order"},
        {"duplicate names", Seal({2, 1, 'a', 2, 1, 1, 'a', 2, 0}), "names out of order"},
        {"unsorted names in a nested tree", Seal({1, 1, 'n', 7, 2, 1, 'b', 2, 1, 1, 'a', 2, 1}),
         "names out of order"},
        {"trees nested too deep", Seal(Repeat({1, 1, 'a', 7}, kMaxDepth, {0})), "nesting too deep"},
        {"arrays nested too deep", Seal(Repeat({1, 1, 'a', 8}, 1, Repeat({1, 8}, kMaxDepth - 1, {0}))),
         "nesting too deep"},
    };
    for (const auto& c : cases) ExpectBadFormat(c.data, c.label, c.reason);

    // The limits themselves are fine.
    EXPECT_EQ(DeserializeFromMemory(Seal(Repeat({1, 1, 'a', 7}, kMaxDepth - 1, {0})))->Size(), 1u);
    EXPECT_EQ(DeserializeFromMemory(Seal(Repeat({1, 1, 'a', 8}, 1, Repeat({1, 8}, kMaxDepth - 2, {0}))))->Size(), 1u);
}

// What a tree may build is bounded by the bytes it comes from: trees of
// empty trees (two bytes each, 60 times that in memory) are refused, the
// densest real trees (lists of flags, flags with short names) are not.
TEST(Serialize, WhatATreeBuildsIsBoundedByItsSize) {
    // Seals a root holding "a" as an array of `count` copies of `item`, the count written seven
    // bits at a time, low group first with the high bit on all but the last: 1,000,000 gives 0xC0,
    // 0x84, 0x3D.
    auto list = [](std::uint64_t count, std::initializer_list<std::uint8_t> item) {
        Binary payload = {1, 1, 'a', 8};
        for (std::uint64_t v = count; ; v >>= 7) {
            payload.push_back(static_cast<std::uint8_t>(v >= 0x80 ? (v & 0x7f) | 0x80 : v));
            if (v < 0x80) break;
        }
        for (std::uint64_t i = 0; i < count; ++i) payload.insert(payload.end(), item);
        return Seal(payload);
    };
    // {7, 0} is an empty tree and {2, 1} a true bool, two bytes each, yet only the million trees
    // are refused.
    ExpectBadFormat(list(1'000'000, {7, 0}), "a million empty trees", "it would take far more memory than a tree of its size");
    EXPECT_EQ(DeserializeFromMemory(list(1'000'000, {2, 1}))->GetArray("a").size(), 1'000'000u);
    Params flags;
    char name[8];
    // Names run from f00000 to f199999, seven characters at most, so they fit in the eight-byte
    // buffer with the NUL.
    for (int i = 0; i < 200'000; ++i) {
        std::snprintf(name, sizeof name, "f%05d", i);
        flags.Replace(name, true);
    }
    EXPECT_EQ(DeserializeFromMemory(SerializeToMemory(flags))->Size(), 200'000u);
    // And by an absolute cap, whatever the size.
    ExpectBadFormat(SerializeToMemory(flags), "a small cap", "it would take far more memory than a tree of its size", 1 << 20);
}

TEST(Serialize, FileRoundTripIsAtomicAndKeepsTheMode) {
    TempFolder folder;
    const std::string path = folder / "server.dat";
    // The file is asked for with mode 0600; only the permission bits are compared below.
    SerializeToFile(path, *Sample(), 0600);
    EXPECT_EQ(*DeserializeFromFile(path), *Sample());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Replacing writes the new tree whole; a refused tree leaves the old file as it was.
    Params small;
    small.Replace("x", Value(true));
    SerializeToFile(path, small);
    EXPECT_EQ(*DeserializeFromFile(path), small);
    // The too-deep tree is refused while writing, and the file still holds the previous tree
    // afterwards.
    EXPECT_EQ(ErrorCode([&] { SerializeToFile(path, *NestedTrees(kMaxDepth + 1)); }), kErrorLimit);
    EXPECT_EQ(*DeserializeFromFile(path), small);
    EXPECT_EQ(folder.Count(), 1u);  // no temporary file left behind
}

TEST(Serialize, FileErrors) {
    TempFolder folder;
    try {
        // A missing file is a system error from ZRSTD carrying errno ENOENT, not a bad format.
        DeserializeFromFile(folder / "missing.dat");
        ADD_FAILURE() << "no error";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Module(), "ZRSTD");
        EXPECT_EQ(err.Code(), ZRSTD::kErrorSystem);
        EXPECT_EQ(err.SystemCode(), ENOENT);
    }
    try {
        // A path whose folder does not exist also fails as a system error, with the path asked for
        // as first parameter.
        SerializeToFile(folder / "no/such/folder.dat", Params());
        ADD_FAILURE() << "no error";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Code(), ZRSTD::kErrorSystem);
        EXPECT_EQ(err.Params().at(0), folder / "no/such/folder.dat");  // the file asked for
    }
    // `folder / ""` names the temporary folder itself, with a trailing separator.
    EXPECT_EQ(ErrorCode([&] { DeserializeFromFile(folder / ""); }), kErrorBadFormat);  // a folder is no file

    const std::string damaged = folder / "damaged.dat";
    // Text that begins with the magic must still be refused.
    std::ofstream(damaged) << "ZRPT but not really";
    EXPECT_EQ(ErrorCode([&] { DeserializeFromFile(damaged); }), kErrorBadFormat);
}
