// Local data protection: secrets kept on this machine are sealed with
// AES-256-GCM under the machine key (<root>/etc/machine.key, mode 0600,
// created on first use), bound to this machine and the account.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ZRCMPWD {

using Bytes = std::vector<std::uint8_t>;

// Seals bytes; the result holds a format tag, the nonce and the GCM tag.
Bytes ProtectDataLocally(std::span<const std::uint8_t> plain);
// Seals a UTF-8 text given as a string.
Bytes ProtectLocally(const std::string& plain);
// Opens sealed bytes. Damaged data, another machine's key or another
// account fail with an error; nothing half-decoded is returned.
Bytes UnprotectData(std::span<const std::uint8_t> sealed);

// A password that was sealed with local protection, back as text: the
// UTF-16 form expects UTF-16LE code units (an odd size is an error), the
// 8-bit form takes the bytes as they are. No data gives an empty text.
void UnprotectPassword(std::span<const std::uint8_t> sealed, std::u16string& out);
void UnprotectPassword(std::span<const std::uint8_t> sealed, std::string& out);
// A password sealed as UTF-16LE code units (how the suite keeps passwords in
// its settings), back as UTF-8 text.
std::string UnprotectPasswordUtf8(std::span<const std::uint8_t> sealed);

// Overwrites a buffer that held a secret and empties it.
void Free(Bytes& secret) noexcept;

// Hexadecimal text (two digits a byte, upper case) and back; Unhex returns
// false for an empty text, an odd length or a character that is no digit.
std::string Hex(std::span<const std::uint8_t> bytes);
bool Unhex(std::string_view text, Bytes& out);

}  // namespace ZRCMPWD
