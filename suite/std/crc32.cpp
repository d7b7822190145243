#include "std/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace ZRSTD {

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most uInt bytes a call.
    for (std::size_t done = 0; done < data.size();) {
        const uInt part = static_cast<uInt>(std::min<std::size_t>(data.size() - done, 1u << 30));
        crc = crc32(crc, data.data() + done, part);
        done += part;
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace ZRSTD
