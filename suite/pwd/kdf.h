// Keys derived from a backup password. The password is stretched once with
// Argon2id (salted, memory-hard: every guess costs an attacker the same
// time and memory it costs us) into a master key; each use (the manifest's
// signature, the protection of secrets) takes its own key from the master
// key with HKDF-SHA-256 under a label of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "std/secure.h"

namespace ZRCMPWD {

// Argon2id, version 0x13, one lane.
struct KdfParams {
    std::uint32_t timeCost = 0;    // passes over the memory
    std::uint32_t memoryKib = 0;   // memory in KiB
    std::uint32_t lanes = 0;
    std::array<std::uint8_t, 16> salt{};
};

// The cost a new backup uses (about half a second on a current server) and
// a fresh random salt.
KdfParams NewKdfParams();

// Parameters read from a backup are checked before any work: a damaged or
// hostile file must not make us allocate gigabytes or run for hours.
// Raises ZRSTD 1184 naming `where`.
void CheckKdfParams(const KdfParams& params, std::string_view where);

class MasterKey {
public:
    MasterKey(std::string_view password, const KdfParams& params);
    // A 32-byte key for one use, named by `label`.
    ZRSTD::SecureBytes Derive(std::string_view label) const;

private:
    ZRSTD::SecureBytes m_key;
};

}  // namespace ZRCMPWD
