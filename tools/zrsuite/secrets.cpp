// The server's secrets in a sample installation: key-pair slots, certificate
// files and their passwords ("init" step and "digest" part), an older-form
// secrets file made from them ("make-legacy-certinfo"), so restores of that
// form run on real bytes, and the form of a backup's secrets file
// ("describe-certinfo"). Secret values are never printed: the digest shows
// hashes only.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "std/sha256.h"
#include "par/serialize.h"
#include "pwd/cert_file.h"
#include "pwd/local_protection.h"
#include "pwd/secret_store.h"
#include "pwd/utf16.h"
#include "secrets/certinfo_forms.h"
#include "secrets/password_protection.h"
#include "secrets/secret_tables.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"

namespace zrsuite {
namespace {

using ZRCMPWD::Bytes;

// RAND_bytes takes an int length; on failure it throws instead of returning bytes that were never
// filled.
Bytes RandomBytes(size_t size) {
    Bytes bytes(size);
    if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) ZRSTD::ThrowGeneral("No random bytes.");
    return bytes;
}

std::string Base64(const Bytes& bytes) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, plus a NUL; for 18 bytes
    // the buffer is 4*((18+2)/3)+1 = 25, and the returned length 24 cuts the NUL off.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// A PEM-like file: random DER-sized payload in 64-column base64 lines.
Bytes PemLike(const char* label, size_t payload) {
    std::string body = Base64(RandomBytes(payload));
    std::string text = std::string("-----BEGIN ") + label + "-----\n";
    // Cuts the body into 64-character lines, and substr clips the last one: 900 payload bytes give
    // 1200 characters, so 18 full lines and one of 48.
    for (size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
    text += std::string("-----END ") + label + "-----\n";
    return Bytes(text.begin(), text.end());
}

// A certificate password: printable, with a character beyond ASCII so that
// the UTF-16 conversions are exercised.
std::string RandomPassword() { return Base64(RandomBytes(18)) + "\xC3\xA4"; }

// Rows with certificate files; the others have neither files nor password.
bool RowHasFiles(size_t row) { return row != 3 && row != 5; }

// Writes random bytes into the public and private slot of each key pair, skipping pairs that are
// not required when --no-optional-pair is given. Then, for each certificate row that has files, it
// writes a certificate file, a key file and a stored password. The first parameter is ignored.
void CreateSecrets(const std::string&, const std::vector<std::string>& args) {
    bool withOptional = !Flag(args, "--no-optional-pair");
    for (const auto& row : ZRBK::kKeyPairs) {
        if (!row.required && !withOptional) continue;
        ZRCMPWD::PutData(row.pubSlot, RandomBytes(row.required ? 270 : 294));
        ZRCMPWD::PutData(row.prvSlot, RandomBytes(row.required ? 1192 : 1218));
    }
    // The folder is made 0700 before the 0600 files are written into it.
    ZRSTD::CreateDirectories(ZRBK::CertFolder(), 0700);
    for (size_t i = 0; i < ZRBK::kCertRows.size(); ++i) {
        // A skipped row gets no files and no password string, so its digest lines read "absent".
        if (!RowHasFiles(i)) continue;
        const auto& row = ZRBK::kCertRows[i];
        ZRSTD::WriteFileAtomically(ZRSTD::JoinPath(ZRBK::CertFolder(), row.certFile), PemLike("CERTIFICATE", 900), 0600);
        ZRSTD::WriteFileAtomically(ZRSTD::JoinPath(ZRBK::CertFolder(), row.keyFile),
                                   PemLike("ENCRYPTED PRIVATE KEY", 1250), 0600);
        // The password is random and has no link to the random key file; only its presence and
        // hash are compared later.
        ZRCMPWD::StorePrivateString(row.passwordString, RandomPassword());
    }
}

// Only ZRSTD's not-found code counts as absence; the line builders below rethrow any other error.
bool IsNotFound(const ZRSTD::Error& e) { return e.Module() == "ZRSTD" && e.Code() == ZRSTD::kErrorNotFound; }

std::string SlotLine(const char* slot) {
    try {
        Bytes data = ZRCMPWD::GetData(slot);
        std::string line = std::string("slot ") + slot + " sha256=" + ZRSTD::Sha256Hex(data);
        // The slot's bytes are released once their hash is taken, before the line is returned.
        ZRCMPWD::Free(data);
        return line;
    } catch (const ZRSTD::Error& e) {
        if (!IsNotFound(e)) throw;
        return std::string("slot ") + slot + " absent";
    }
}

std::string StringLine(const char* name) {
    try {
        std::string value = ZRCMPWD::RetrievePrivateString(name);
        std::string line = std::string("string ") + name + " sha256=" +
                           ZRSTD::Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
        // Overwrites the plaintext before the string's memory is released, so only the hash
        // outlives this call.
        OPENSSL_cleanse(value.data(), value.size());
        return line;
    } catch (const ZRSTD::Error& e) {
        if (!IsNotFound(e)) throw;
        return std::string("string ") + name + " absent";
    }
}

std::string FileLine(const char* name) {
    std::string path = ZRSTD::JoinPath(ZRBK::CertFolder(), name);
    struct stat st {};
    // Any lstat failure, not only a missing file, is reported as absent.
    if (::lstat(path.c_str(), &st) != 0) return std::string("file ") + name + " absent";
    char mode[8];
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
    // 0600 file prints "600"; eight chars hold four octal digits and the NUL.
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    return std::string("file ") + name + " mode=" + mode + " sha256=" + ZRSTD::Sha256Hex(ZRCMPWD::Cert_FromFile(path));
}

// Lines come in a fixed order, present or absent: two per key pair, then three per certificate
// row. This lets two digests be compared line by line.
std::vector<std::string> DigestSecrets(const std::string&) {
    std::vector<std::string> lines;
    for (const auto& row : ZRBK::kKeyPairs) {
        lines.push_back(SlotLine(row.pubSlot));
        lines.push_back(SlotLine(row.prvSlot));
    }
    for (const auto& row : ZRBK::kCertRows) {
        lines.push_back(FileLine(row.certFile));
        lines.push_back(FileLine(row.keyFile));
        lines.push_back(StringLine(row.passwordString));
    }
    return lines;
}

// The older form: SIGN, PSWD, p1 and p2 protected as one stream, PSWDMBL on
// its own, the certificate files plain. Passwords are zero-terminated UTF-16LE.
Bytes TerminatedUtf16(const std::string& text) {
    std::u16string units = ZRCMPWD::Utf8ToUtf16(text);
    // The terminator is one 16-bit unit, so "ZRBACKUP" becomes 9 units, which is 18 bytes.
    units.push_back(u'\0');
    return ZRCMPWD::ToUtf16LeBytes(units);
}

int MakeLegacyCertInfo(const std::vector<std::string>& args) {
    std::string root = Option(args, "--root");
    std::string out = Option(args, "--out");
    // --password is tested with Flag, so it must be present; its value is read only afterwards.
    if (root.empty() || out.empty() || !Flag(args, "--password")) {
        std::fputs("zrsuite make-legacy-certinfo: --root DIR --password P --out FILE are required\n", stderr);
        return 2;
    }
    std::string password = Option(args, "--password");
    ::setenv("ZRSUITE_ROOT", root.c_str(), 1);

    // Each lookup below runs after ZRSUITE_ROOT is set to --root, so the certificate folder and
    // the stores resolve within that installation.
    auto certFile = [](const char* name) { return ZRCMPWD::Cert_FromFile(ZRSTD::JoinPath(ZRBK::CertFolder(), name)); };
    Bytes sign = TerminatedUtf16("ZRBACKUP");
    Bytes pswd = TerminatedUtf16(ZRCMPWD::RetrievePrivateString(ZRBK::kMainCert.passwordString));
    Bytes p1 = ZRCMPWD::GetData(ZRBK::kMainKeyPair.pubSlot);
    Bytes p2 = ZRCMPWD::GetData(ZRBK::kMainKeyPair.prvSlot);
    // The order of the chunks fixes which sealed element lands in SIGN, PSWD, p1 and p2 below.
    std::array<ZRBK::ConstBytes, 4> chunks = {sign, pswd, p1, p2};
    std::vector<Bytes> sealed = ZRBK::ProtectWithPassword(password, chunks);

    ZRPAR::Params file;
    file.Replace("SIGN", sealed[0]);
    file.Replace("PSWD", sealed[1]);
    file.Replace("p1", sealed[2]);
    file.Replace("p2", sealed[3]);
    file.Replace("CERT", certFile(ZRBK::kMainCert.certFile));
    file.Replace("PRIVKEY", certFile(ZRBK::kMainCert.keyFile));
    // The mobile entries are written only when its certificate file exists; otherwise the file
    // holds only the main set.
    if (ZRSTD::IfExists(ZRSTD::JoinPath(ZRBK::CertFolder(), ZRBK::kMobileCert.certFile))) {
        file.Replace("CERTMBL", certFile(ZRBK::kMobileCert.certFile));
        file.Replace("PRIVKEYMBL", certFile(ZRBK::kMobileCert.keyFile));
        file.Replace("PSWDMBL", ZRBK::ProtectBlock(TerminatedUtf16(ZRCMPWD::RetrievePrivateString(
                                                                     ZRBK::kMobileCert.passwordString)),
                                                   password));
    }
    ZRPAR::SerializeToFile(out, file, 0600);
    // sign is not released here: it holds only the fixed marker text.
    for (Bytes* b : {&pswd, &p1, &p2}) ZRCMPWD::Free(*b);
    return 0;
}

// Which form a "certinfo.dat" uses and what it costs to derive its key:
// read from the file alone, without the password.
int DescribeCertInfo(const std::vector<std::string>& args) {
    // Takes exactly one argument, the path of the file.
    if (args.size() != 1) {
        std::fputs("zrsuite describe-certinfo: FILE is required\n", stderr);
        return 2;
    }
    const ZRBK::CertInfoSummary summary = ZRBK::DescribeCertInfo(args[0]);
    std::printf("form: %s\n", ZRBK::CertInfoFormName(summary.form));
    // Whether summary has a sealed part selects which form's parameters are printed.
    if (summary.sealed) {
        const ZRCMPWD::KdfParams& kdf = summary.sealed->kdf;
        std::printf("key derivation: argon2id version 19, passes %u, memory %u KiB, lanes %u\n", kdf.timeCost,
                    kdf.memoryKib, kdf.lanes);
        std::printf("salt: %s\n", ZRCMPWD::Hex(kdf.salt).c_str());
        std::printf("cipher: AES-256-GCM, nonce %s\n", ZRCMPWD::Hex(summary.sealed->nonce).c_str());
    } else {
        std::printf("key derivation: none (MD5 of the password, no salt)\n");
        std::printf("cipher: RC4\n");
    }
    // Cast so that the value matches %llu, whatever the width of protectedSize.
    std::printf("protected bytes: %llu\n", static_cast<unsigned long long>(summary.protectedSize));
    return 0;
}

// Registration runs while the initialiser of this variable runs during static initialisation; &&
// stops at the first Register that returns false.
const bool registered =
    Register(InitStep{20, "secrets", CreateSecrets}) && Register(DigestPart{"secrets", DigestSecrets}) &&
    Register(Command{"make-legacy-certinfo", "--root DIR --password P --out FILE",
                     "write an older-form certinfo.dat", MakeLegacyCertInfo}) &&
    Register(Command{"describe-certinfo", "FILE",
                     "print the form and key-derivation parameters of a certinfo.dat", DescribeCertInfo});

}  // namespace
}  // namespace zrsuite
