// Sealed blob: "ZRLP" | version (1 byte) | nonce (12) | ciphertext | GCM tag (16).
// The additional authenticated data are the first five bytes and the
// effective uid (4 bytes, little endian), so a blob opens only for the
// account that sealed it, and only with this installation's machine key.
#include "pwd/local_protection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "pwd/aes_gcm.h"
#include "pwd/utf16.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"

namespace ZRCMPWD {
namespace {

constexpr std::array<std::uint8_t, 5> kHeader = {'Z', 'R', 'L', 'P', 1};
constexpr size_t kKeySize = kGcmKeySize;
constexpr size_t kNonceSize = kGcmNonceSize;
constexpr size_t kTagSize = kGcmTagSize;
constexpr size_t kOverhead = kHeader.size() + kNonceSize + kTagSize;

// The machine key in memory; wiped when it goes.
struct MachineKey {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~MachineKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string MachineKeyPath() { return ZRSTD::JoinPath(ZRSTD::GetSettingsDir(), "machine.key"); }

// Reads the key; false when the file does not exist.
bool ReadMachineKey(MachineKey& key) {
    std::string path = MachineKeyPath();
    if (!ZRSTD::IfExists(path)) return false;
    Bytes data = ZRSTD::ReadFile(path);
    bool sound = data.size() == kKeySize;
    if (sound) std::copy(data.begin(), data.end(), key.bytes.begin());
    Free(data);
    if (!sound) ZRSTD::ThrowGeneral("The machine key '" + path + "' is damaged (wrong size).");
    return true;
}

void LoadMachineKey(MachineKey& key) {
    if (!ReadMachineKey(key))
        ZRSTD::ThrowGeneral("The machine key '" + MachineKeyPath() +
                            "' does not exist; nothing sealed on this machine can be opened.");
}

// Puts a complete key file in place unless one exists: link() never
// replaces, so of two writers racing exactly one wins. False: another won.
bool CreateMachineKeyFile(const MachineKey& key) {
    std::string path = MachineKeyPath();
    std::array<std::uint8_t, 8> unique{};
    if (RAND_bytes(unique.data(), static_cast<int>(unique.size())) != 1)
        ZRSTD::ThrowGeneral("No random bytes for a new machine key.");
    std::string staged = path + ".new." + Hex(unique);
    ZRSTD::WriteFileAtomically(staged, key.bytes, 0600);
    int rc = ::link(staged.c_str(), path.c_str());
    int err = errno;
    ::unlink(staged.c_str());
    if (rc == 0) return true;
    if (err == EEXIST) return false;
    ZRSTD::ThrowSystemError(err, path);
}

// The first use on a machine creates the key.
void LoadOrCreateMachineKey(MachineKey& key) {
    if (ReadMachineKey(key)) return;
    MachineKey fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1)
        ZRSTD::ThrowGeneral("No random bytes for a new machine key.");
    ZRSTD::CreateDirectories(ZRSTD::GetSettingsDir(), 0750);
    if (CreateMachineKeyFile(fresh)) {
        key.bytes = fresh.bytes;
        return;
    }
    LoadMachineKey(key);
}

std::array<std::uint8_t, kHeader.size() + 4> AssociatedData() {
    std::array<std::uint8_t, kHeader.size() + 4> aad{};
    std::copy(kHeader.begin(), kHeader.end(), aad.begin());
    std::uint32_t uid = ::geteuid();
    for (int i = 0; i < 4; ++i) aad[kHeader.size() + i] = static_cast<std::uint8_t>(uid >> (8 * i));
    return aad;
}

[[noreturn]] void ThrowCannotOpen() {
    ZRSTD::ThrowGeneral(
        "Locally protected data cannot be opened: they are damaged, or were sealed on another machine or "
        "for another account.");
}

}  // namespace

Bytes ProtectDataLocally(std::span<const std::uint8_t> plain) {
    MachineKey key;
    LoadOrCreateMachineKey(key);

    Bytes sealed(kOverhead + plain.size());
    std::copy(kHeader.begin(), kHeader.end(), sealed.begin());
    std::uint8_t* nonce = sealed.data() + kHeader.size();
    std::uint8_t* body = nonce + kNonceSize;
    std::uint8_t* tag = body + plain.size();
    if (RAND_bytes(nonce, kNonceSize) != 1) ZRSTD::ThrowGeneral("No random bytes for local protection.");

    GcmSeal(key.bytes, std::span<const std::uint8_t, kNonceSize>(nonce, kNonceSize), AssociatedData(), plain,
            std::span(body, plain.size()), std::span<std::uint8_t, kTagSize>(tag, kTagSize));
    return sealed;
}

Bytes ProtectLocally(const std::string& plain) {
    return ProtectDataLocally(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

Bytes UnprotectData(std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kOverhead || !std::equal(kHeader.begin(), kHeader.end(), sealed.begin())) ThrowCannotOpen();
    MachineKey key;
    LoadMachineKey(key);

    const std::uint8_t* nonce = sealed.data() + kHeader.size();
    const std::uint8_t* body = nonce + kNonceSize;
    size_t size = sealed.size() - kOverhead;
    Bytes plain(size);
    if (!GcmOpen(key.bytes, std::span<const std::uint8_t, kNonceSize>(nonce, kNonceSize), AssociatedData(),
                 std::span(body, size), std::span<const std::uint8_t, kTagSize>(body + size, kTagSize), plain))
        ThrowCannotOpen();
    return plain;
}

void UnprotectPassword(std::span<const std::uint8_t> sealed, std::u16string& out) {
    out.clear();
    if (sealed.empty()) return;
    Bytes plain = UnprotectData(sealed);
    try {
        out = FromUtf16LeBytes(plain);
    } catch (...) {
        Free(plain);
        throw;
    }
    Free(plain);
}

void UnprotectPassword(std::span<const std::uint8_t> sealed, std::string& out) {
    out.clear();
    if (sealed.empty()) return;
    Bytes plain = UnprotectData(sealed);
    out.assign(plain.begin(), plain.end());
    Free(plain);
}

std::string UnprotectPasswordUtf8(std::span<const std::uint8_t> sealed) {
    std::u16string units;
    UnprotectPassword(sealed, units);
    std::string text;
    try {
        text = Utf16ToUtf8(units);
    } catch (...) {
        OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t));
        throw;
    }
    OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t));
    return text;
}

void Free(Bytes& secret) noexcept {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

bool Unhex(std::string_view text, Bytes& out) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.empty() || text.size() % 2 != 0) return false;
    Bytes result(text.size() / 2);
    for (size_t i = 0; i < result.size(); ++i) {
        int hi = digit(text[2 * i]);
        int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            Free(result);
            return false;
        }
        result[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    Free(out);
    out = std::move(result);
    return true;
}

}  // namespace ZRCMPWD
