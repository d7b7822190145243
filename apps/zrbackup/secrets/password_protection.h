// Protection of a backup's secrets with the run's password: RC4 keyed with
// the MD5 of the password's UTF-16LE code units and their terminating zero.
// This is the backup's file format; it must stay bit for bit as it is. The
// transform cannot tell a wrong password: callers check the result
// themselves (a CRC of the plain data, or a known plain text).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "par/params.h"

namespace ZRBK {

using ConstBytes = std::span<const std::uint8_t>;

// Runs one key stream over the chunks in order; each output chunk has the
// size of its input. The same call protects and unprotects, so chunks
// protected together must be unprotected together, in the same order.
// `password` is UTF-8.
std::vector<ZRPAR::Binary> ProtectWithPassword(std::string_view password, std::span<const ConstBytes> chunks);

// One chunk on its own.
ZRPAR::Binary ProtectBlock(ConstBytes chunk, std::string_view password);
// The bytes of a byte-block value, unprotected; an absent value gives nothing.
std::optional<ZRPAR::Binary> UnprotectBlock(const ZRPAR::Value* value, std::string_view password);

// A password or connection string kept in a settings tree either as text or
// as locally protected bytes, as UTF-8; empty when the value is absent.
std::string GetSrvPassword(const ZRPAR::Params& settings, std::string_view name);

}  // namespace ZRBK
