// CRC-32 (the zlib polynomial): the check value of serialised trees and of
// the older forms of protected secrets.
#pragma once

#include <cstdint>
#include <span>

namespace ZRSTD {

std::uint32_t Crc32(std::span<const std::uint8_t> data);

}  // namespace ZRSTD
