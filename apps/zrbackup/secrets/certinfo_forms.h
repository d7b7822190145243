// The forms of "certinfo.dat". Every backup writes the sealed form; the two
// older forms (RC4 keyed with the MD5 of the password, no salt) are still
// read, and a server flag makes a backup write the newer of them for a
// peer that reads nothing else.
//
// The sealed form, all integers little-endian:
//
//     offset  size
//          0     4  magic "ZRCI"
//          4     1  format version: 1
//          5     1  key derivation: 1 = Argon2id, version 0x13
//          6     1  cipher: 1 = AES-256-GCM
//          7     1  flags: 0
//          8     4  Argon2id passes
//         12     4  Argon2id memory in KiB
//         16     4  Argon2id lanes
//         20    16  salt
//         36    12  nonce
//         48    16  password check
//         64     n  the serialised secrets tree, encrypted
//     64 + n    16  GCM tag
//
// The password and the salt give the master key (Argon2id); from it come,
// under labels of their own, the encryption key ("zrbackup certinfo v1")
// and the password check ("zrbackup certinfo check v1", its first 16
// bytes). The first 64 bytes are the associated data of the encryption,
// so a change anywhere fails the tag. The check tells a wrong password (or
// a changed salt or cost, which give another key) from a changed nonce,
// body or tag; it tells an attacker nothing the tag would not, at the same
// cost per guess.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "par/params.h"
#include "pwd/aes_gcm.h"
#include "pwd/kdf.h"
#include "std/secure.h"

namespace ZRBK {

enum class CertInfoForm {
    kSealed,  // Argon2id and AES-256-GCM
    kRc4,     // "SECRETS" and "CRC": RC4, MD5 of the password
    kOldest,  // "SIGN", "PSWD", "p1", "p2": RC4, MD5 of the password
};

// How zrsuite and the trace name a form.
const char* CertInfoFormName(CertInfoForm form) noexcept;

inline constexpr std::size_t kSealedHeaderSize = 64;
// Far beyond the secrets of any server (they take tens of KiB); a larger
// file is refused before it is read.
inline constexpr std::uint64_t kMaxCertInfoSize = 16u << 20;

struct SealedHeader {
    ZRCMPWD::KdfParams kdf;
    std::array<std::uint8_t, ZRCMPWD::kGcmNonceSize> nonce{};
    std::array<std::uint8_t, 16> check{};
};

// Whether `file` starts as the sealed form does.
bool IsSealedForm(std::span<const std::uint8_t> file);

// The sealed form of `plain` under `key`, the master key derived with
// `kdf`, with the given nonce (fresh random bytes for every file).
ZRPAR::Binary SealSecrets(std::span<const std::uint8_t> plain, const ZRCMPWD::MasterKey& key,
                          const ZRCMPWD::KdfParams& kdf,
                          std::span<const std::uint8_t, ZRCMPWD::kGcmNonceSize> nonce);

// The header of a sealed file, its cost parameters within bounds. A file
// cut short, of another version or with unknown algorithms raises ZRSTD
// 1184 naming `path`.
SealedHeader ReadSealedHeader(std::span<const std::uint8_t> file, const std::string& path);

// The serialised secrets tree of a sealed file. A key that fails the
// password check raises message 1 ("Invalid password"); a changed header,
// nonce, body or tag raises ZRSTD 1184 naming `path`.
ZRSTD::SecureBytes OpenSealedSecrets(std::span<const std::uint8_t> file, const SealedHeader& header,
                                     const ZRCMPWD::MasterKey& key, const std::string& path);

// "The file '<path>' is damaged: <what>." (ZRSTD 1184).
[[noreturn]] void ThrowCertInfoDamaged(const std::string& path, const std::string& what);

// What a "certinfo.dat" is, read without the password.
struct CertInfoSummary {
    CertInfoForm form = CertInfoForm::kSealed;
    std::optional<SealedHeader> sealed;  // the sealed form's header
    std::uint64_t protectedSize = 0;     // bytes of protected data
};
CertInfoSummary DescribeCertInfo(const std::string& path);

}  // namespace ZRBK
