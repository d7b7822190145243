// Feeds arbitrary bytes to the reader of serialised trees. Whatever it
// accepts must be canonical: writing the tree back gives the same bytes.
// Each input is also tried with its length and checksum fields corrected,
// so that damage behind the header reaches the parser instead of stopping
// at the checksum.
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "par/serialize.h"
#include "std/error.h"

namespace {

constexpr std::size_t kHeaderSize = 20;

void Check(const std::uint8_t* data, std::size_t size) {
    ZRPAR::ParamsPtr tree;
    try {
        tree = ZRPAR::DeserializeFromMemory({data, size});
    } catch (const ZRSTD::Error& err) {
        if (err.Module() != "ZRPAR" || err.Code() != ZRPAR::kErrorBadFormat) std::abort();
        return;
    }
    const ZRPAR::Binary again = ZRPAR::SerializeToMemory(*tree);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    if (!(*ZRPAR::DeserializeFromMemory(again) == *tree)) std::abort();
}

// The input with a correct payload length and CRC-32 in its header.
ZRPAR::Binary Resealed(const std::uint8_t* data, std::size_t size) {
    ZRPAR::Binary out(data, data + size);
    const std::uint64_t length = size - kHeaderSize;
    const auto crc = crc32(0, out.data() + kHeaderSize, static_cast<uInt>(length));
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Check(data, size);
    if (size >= kHeaderSize) {
        const ZRPAR::Binary resealed = Resealed(data, size);
        Check(resealed.data(), resealed.size());
    }
    return 0;
}
