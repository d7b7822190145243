// Keys derived from a backup password. The password is stretched once with
// Argon2id (salted, memory-hard: every guess costs an attacker the same
// time and memory it costs us) into a master key; each use (the manifest's
// signature, the protection of secrets) takes its own key from the master
// key with HKDF-SHA-256 under a label of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "std/secure.h"

namespace ZRCMPWD {

// Argon2id, version 0x13, one lane.
struct KdfParams {
    std::uint32_t timeCost = 0;    // passes over the memory
    std::uint32_t memoryKib = 0;   // memory in KiB
    std::uint32_t lanes = 0;
    std::array<std::uint8_t, 16> salt{};
    bool operator==(const KdfParams&) const = default;
};

// The cost a new backup uses (under a second on a current server) and
// a fresh random salt.
KdfParams NewKdfParams();

// Parameters read from a backup are checked before any work: a damaged or
// hostile file must not make us allocate gigabytes or run for hours.
// Raises ZRSTD 1184 naming `where`.
void CheckKdfParams(const KdfParams& params, std::string_view where);

// HKDF-SHA-256 of `key` with `salt` (none: the hash's length of zeros)
// under `label`: `size` bytes.
ZRSTD::SecureBytes Hkdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                        std::string_view label, std::size_t size);

class MasterKey {
public:
    MasterKey(std::string_view password, const KdfParams& params);
    // A 32-byte key for one use, named by `label`.
    ZRSTD::SecureBytes Derive(std::string_view label) const;

private:
    ZRSTD::SecureBytes m_key;
};

// The master keys of one run, so that the password is stretched once per
// run however many files it protects or opens (the secrets and the
// manifest take their own keys from the same master key). A backup chooses
// its parameters and salt once; a restore derives each password and
// parameter set it meets once. Used by one thread at a time.
class RunKeys {
public:
    // The parameters of everything this run writes: a fresh salt at the
    // first call, the same parameters after it.
    const KdfParams& NewParams();
    // The master key of `password` under `params`, derived at its first use.
    const MasterKey& Get(std::string_view password, const KdfParams& params);
    // How many derivations the run made.
    std::size_t Derivations() const noexcept { return m_entries.size(); }

private:
    struct Entry {
        ZRSTD::SecureString password;
        KdfParams params;
        MasterKey key;
    };
    std::optional<KdfParams> m_newParams;
    std::vector<std::unique_ptr<Entry>> m_entries;
};

}  // namespace ZRCMPWD
