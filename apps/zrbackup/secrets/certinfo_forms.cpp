#include "secrets/certinfo_forms.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/messages.h"
#include "par/serialize.h"
#include "std/error.h"
#include "std/file.h"

namespace ZRBK {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Z', 'R', 'C', 'I'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kKdfArgon2id13 = 1;
constexpr std::uint8_t kCipherAes256Gcm = 1;

constexpr std::string_view kKeyLabel = "zrbackup certinfo v1";
constexpr std::string_view kCheckLabel = "zrbackup certinfo check v1";

// Offsets of the header's fields.
constexpr std::size_t kAtVersion = 4, kAtKdf = 5, kAtCipher = 6, kAtFlags = 7, kAtPasses = 8, kAtMemory = 12,
                      kAtLanes = 16, kAtSalt = 20, kAtNonce = 36, kAtCheck = 48;
static_assert(kAtCheck + 16 == kSealedHeaderSize);

void StoreU32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t LoadU32(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return v;
}

std::array<std::uint8_t, 16> PasswordCheck(const ZRCMPWD::MasterKey& key) {
    ZRSTD::SecureBytes derived = key.Derive(kCheckLabel);
    std::array<std::uint8_t, 16> check{};
    std::copy_n(derived.begin(), check.size(), check.begin());
    return check;
}

}  // namespace

const char* CertInfoFormName(CertInfoForm form) noexcept {
    switch (form) {
        case CertInfoForm::kSealed: return "sealed (Argon2id, AES-256-GCM)";
        case CertInfoForm::kRc4: return "RC4 (MD5 of the password, no salt, CRC-32 check)";
        case CertInfoForm::kOldest: return "oldest (RC4, MD5 of the password, no salt, signature check)";
    }
    return "unknown";
}

void ThrowCertInfoDamaged(const std::string& path, const std::string& what) {
    ZRSTD::ThrowGeneral("The file '" + path + "' is damaged: " + what + ".");
}

bool IsSealedForm(std::span<const std::uint8_t> file) {
    return file.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), file.begin());
}

ZRPAR::Binary SealSecrets(std::span<const std::uint8_t> plain, const ZRCMPWD::MasterKey& key,
                          const ZRCMPWD::KdfParams& kdf,
                          std::span<const std::uint8_t, ZRCMPWD::kGcmNonceSize> nonce) {
    ZRPAR::Binary file(kSealedHeaderSize + plain.size() + ZRCMPWD::kGcmTagSize);
    std::uint8_t* h = file.data();
    std::copy(kMagic.begin(), kMagic.end(), h);
    h[kAtVersion] = kVersion;
    h[kAtKdf] = kKdfArgon2id13;
    h[kAtCipher] = kCipherAes256Gcm;
    h[kAtFlags] = 0;
    StoreU32(h + kAtPasses, kdf.timeCost);
    StoreU32(h + kAtMemory, kdf.memoryKib);
    StoreU32(h + kAtLanes, kdf.lanes);
    std::copy(kdf.salt.begin(), kdf.salt.end(), h + kAtSalt);
    std::copy(nonce.begin(), nonce.end(), h + kAtNonce);
    const auto check = PasswordCheck(key);
    std::copy(check.begin(), check.end(), h + kAtCheck);

    const ZRSTD::SecureBytes encryption = key.Derive(kKeyLabel);
    ZRCMPWD::GcmSeal(std::span<const std::uint8_t, ZRCMPWD::kGcmKeySize>(encryption.data(), ZRCMPWD::kGcmKeySize),
                     nonce, std::span(h, kSealedHeaderSize), plain, std::span(h + kSealedHeaderSize, plain.size()),
                     std::span<std::uint8_t, ZRCMPWD::kGcmTagSize>(file.data() + file.size() - ZRCMPWD::kGcmTagSize,
                                                                   ZRCMPWD::kGcmTagSize));
    return file;
}

SealedHeader ReadSealedHeader(std::span<const std::uint8_t> file, const std::string& path) {
    if (!IsSealedForm(file)) ThrowCertInfoDamaged(path, "it is no sealed secrets file");
    if (file.size() < kSealedHeaderSize + ZRCMPWD::kGcmTagSize) ThrowCertInfoDamaged(path, "it is cut short");
    const std::uint8_t* h = file.data();
    if (h[kAtVersion] != kVersion)
        ThrowCertInfoDamaged(path, "its format version " + std::to_string(h[kAtVersion]) +
                                       " is not known to this version of the program");
    if (h[kAtKdf] != kKdfArgon2id13 || h[kAtCipher] != kCipherAes256Gcm || h[kAtFlags] != 0)
        ThrowCertInfoDamaged(path, "it names an unknown key derivation or cipher");
    SealedHeader header;
    header.kdf.timeCost = LoadU32(h + kAtPasses);
    header.kdf.memoryKib = LoadU32(h + kAtMemory);
    header.kdf.lanes = LoadU32(h + kAtLanes);
    std::copy_n(h + kAtSalt, header.kdf.salt.size(), header.kdf.salt.begin());
    std::copy_n(h + kAtNonce, header.nonce.size(), header.nonce.begin());
    std::copy_n(h + kAtCheck, header.check.size(), header.check.begin());
    // A damaged or hostile file must not make the derivation take hours or gigabytes.
    ZRCMPWD::CheckKdfParams(header.kdf, "the file '" + path + "'");
    return header;
}

ZRSTD::SecureBytes OpenSealedSecrets(std::span<const std::uint8_t> file, const SealedHeader& header,
                                     const ZRCMPWD::MasterKey& key, const std::string& path) {
    const auto check = PasswordCheck(key);
    if (CRYPTO_memcmp(check.data(), header.check.data(), check.size()) != 0)
        ThrowLocalizedError(ZRBK::kTextInvalidPassword);

    const std::size_t size = file.size() - kSealedHeaderSize - ZRCMPWD::kGcmTagSize;
    ZRSTD::SecureBytes plain(size);
    const ZRSTD::SecureBytes encryption = key.Derive(kKeyLabel);
    const bool sound = ZRCMPWD::GcmOpen(
        std::span<const std::uint8_t, ZRCMPWD::kGcmKeySize>(encryption.data(), ZRCMPWD::kGcmKeySize), header.nonce,
        file.first(kSealedHeaderSize), file.subspan(kSealedHeaderSize, size),
        std::span<const std::uint8_t, ZRCMPWD::kGcmTagSize>(file.data() + file.size() - ZRCMPWD::kGcmTagSize,
                                                            ZRCMPWD::kGcmTagSize),
        plain);
    if (!sound) ThrowCertInfoDamaged(path, "its protected data were changed after it was written");
    return plain;
}

CertInfoSummary DescribeCertInfo(const std::string& path) {
    const ZRPAR::Binary bytes = ZRSTD::ReadUntrustedFile(path, kMaxCertInfoSize);
    CertInfoSummary summary;
    if (IsSealedForm(bytes)) {
        summary.sealed = ReadSealedHeader(bytes, path);
        summary.protectedSize = bytes.size() - kSealedHeaderSize - ZRCMPWD::kGcmTagSize;
        return summary;
    }
    const ZRPAR::ParamsPtr file = ZRPAR::DeserializeFromMemory(bytes);
    auto sizeOf = [&](std::string_view name) -> std::uint64_t {
        const ZRPAR::Value* v = file->Find(name);
        return v && v->GetKind() == ZRPAR::Kind::Binary ? v->AsBinary().size() : 0;
    };
    if (const ZRPAR::Value* secrets = file->Find("SECRETS")) {
        if (secrets->GetKind() != ZRPAR::Kind::Binary) ThrowCertInfoDamaged(path, "\"SECRETS\" is no byte block");
        summary.form = CertInfoForm::kRc4;
        summary.protectedSize = sizeOf("SECRETS");
        return summary;
    }
    if (!file->Has("SIGN")) ThrowCertInfoDamaged(path, "it holds neither \"SECRETS\" nor the values of the older form");
    summary.form = CertInfoForm::kOldest;
    for (const char* name : {"SIGN", "PSWD", "p1", "p2", "PSWDMBL"}) summary.protectedSize += sizeOf(name);
    return summary;
}

}  // namespace ZRBK
