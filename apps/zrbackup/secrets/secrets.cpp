/*
 * Backs up the server's key pairs, certificate files and certificate passwords into one file in
 * the backup folder, and restores them from it. ProcessSecrets builds a SecretsRun and picks the
 * direction. A backup gathers a secrets tree from the key-pair slots and the certificate folder,
 * serialises it, and writes it in the sealed form, or in the RC4 form when the run does not seal
 * and a server flag asks for it. A restore tells three forms apart: sealed, RC4 (a SECRETS value)
 * and the oldest (separate SIGN, PSWD, p1 and p2 values), and opens each with the run's password.
 * Names that the file carries are checked against the server's tables before anything is stored,
 * and plain copies are wiped on every way out.
 */
#include "secrets/secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/messages.h"
#include "common/module.h"
#include "common/progress.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "pwd/cert_file.h"
#include "pwd/secret_store.h"
#include "pwd/utf16.h"
#include "secrets/certinfo_forms.h"
#include "secrets/password_protection.h"
#include "secrets/secret_tables.h"
#include "std/crc32.h"
#include "std/error.h"
#include "std/events.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {

// Both backup and restore join certificate file names onto this folder, which is recomputed from
// the default data root on each call.
std::string CertFolder() { return ZRSTD::JoinPath(ZRSTD::GetDefaultDataRoot(), "cert"); }

namespace {

// What one pass of the secrets step reads.
struct SecretsRun {
    // Holds references only, so a SecretsRun must not outlive the place, secret and options that
    // ProcessSecrets builds it from on its stack.
    const BackupPlace& place;
    const RunSecret& secret;
    const SecretsOptions& options;
};

using ZRPAR::Binary;
using ZRPAR::Kind;
using ZRPAR::Params;
using ZRPAR::ParamsPtr;
using ZRPAR::ScrubbedTree;
using ZRPAR::Value;

// Runs a clean-up (wiping plain secrets) on every way out.
template <typename F>
class OnExit {
public:
    // The clean-up runs in the destructor, so it fires on a return or an exception alike; copying
    // is deleted so that one object runs it once.
    explicit OnExit(F f) : m_f(std::move(f)) {}
    ~OnExit() { m_f(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F m_f;
};

// The characters are overwritten through OPENSSL_cleanse before clear(), so they are erased and
// not merely marked unused.
void Wipe(std::string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
// The size is in code units, so it is scaled by sizeof(char16_t) to reach every byte: a 5-unit
// password wipes 10 bytes.
void Wipe(std::u16string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

std::string CertInfoPath(const SecretsRun& run) { return ZRSTD::JoinPath(run.place.folder, kCertInfoFile); }

// Every damage report names the file in the backup folder; this never returns.
[[noreturn]] void ThrowDamaged(const SecretsRun& run, const std::string& what) {
    ThrowCertInfoDamaged(CertInfoPath(run), what);
}

// A name from a backup file becomes a path under the certificate folder:
// only a plain file name may, or a damaged or hostile file could write
// anywhere on the machine.
std::string CertPathFromBackup(const SecretsRun& run, const std::string& name) {
    // The search set is built with length 2 so it holds the zero byte as well as '/'. Names such
    // as "a\0b" or "x/../y" are refused, as are "", "." and "..".
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        ThrowDamaged(run, "it names a certificate file '" + name + "' that is no plain file name");
    return ZRSTD::JoinPath(CertFolder(), name);
}

// Slot and private-string names from a backup must be the server's own: a
// backup must not set any other secret of the suite (such as the password
// used for backups without one).
void CheckKeyPairNames(const SecretsRun& run, const std::string& pubName, const std::string& prvName) {
    // A pair passes only when both names match the same row; the public slot of one row paired
    // with the private slot of another is refused.
    const bool known = std::any_of(kKeyPairs.begin(), kKeyPairs.end(), [&](const KeyPairRow& row) {
        return pubName == row.pubSlot && prvName == row.prvSlot;
    });
    if (!known)
        ThrowDamaged(run, "it names key slots '" + pubName + "' and '" + prvName + "' that hold no key pair of the server");
}

void CheckPasswordStringName(const SecretsRun& run, const std::string& name) {
    const bool known = std::any_of(kCertRows.begin(), kCertRows.end(),
                                   [&](const CertRow& row) { return name == row.passwordString; });
    if (!known) ThrowDamaged(run, "it names a private string '" + name + "' that holds no certificate password");
}

// ---- Backup ----

Binary GetKeyVal(const std::string& slot) {
    // The trace names the slot, never its data.
    ZRSTD::Trace(4, kModule, "{}: {}", "GetKeyVal", slot);
    return ZRCMPWD::GetData(slot);
}

std::optional<Binary> LoadCertFile(const std::string& name) {
    std::string path = ZRSTD::JoinPath(CertFolder(), name);
    // A missing certificate file gives nothing rather than an error, so a server without some
    // certificate still backs up.
    if (!ZRSTD::IfExists(path)) return std::nullopt;
    return ZRCMPWD::Cert_FromFile(path);
}

// Builds {NAME, DATA}. With no data only NAME is written, and the restore then treats the entry as
// absent.
ParamsPtr NamedData(const std::string& name, std::optional<Value> data) {
    auto tree = Params::Create();
    if (data) tree->Replace("DATA", std::move(*data));
    tree->Replace("NAME", name);
    return tree;
}

// Gives one entry per row of kKeyPairs, in table order. A failing row is reported at two levels
// and rethrown only if the row is required, so a server lacking the one optional pair still yields
// a backup of the other three.
ZRPAR::Array BackupKeyPairs() {
    ZRPAR::Array keys;
    for (const KeyPairRow& row : kKeyPairs) {
        try {
            auto pair = Params::Create();
            pair->Replace("PUBKEY", NamedData(row.pubSlot, GetKeyVal(row.pubSlot)));
            pair->Replace("PRVKEY", NamedData(row.prvSlot, GetKeyVal(row.prvSlot)));
            keys.emplace_back(pair);
        } catch (...) {
            ZRSTD::SayCurrentFailure(5, kModule, "BackupSecrets");
            ZRSTD::SayCurrentFailure(1, kModule, "BackupSecrets");
            if (row.required) throw;
        }
    }
    return keys;
}

ZRPAR::Array BackupCertificates() {
    ZRPAR::Array certs;
    // Every certificate row gets an entry, whether its files exist or not. The password is read
    // from its private string only when both files exist, since a restore writes nothing for an
    // entry without all three.
    for (const CertRow& row : kCertRows) {
        std::optional<Binary> cer = LoadCertFile(row.certFile);
        std::optional<Binary> prv = LoadCertFile(row.keyFile);
        std::optional<Value> password;
        if (cer && prv) password = Value(ZRCMPWD::RetrievePrivateString(row.passwordString));
        // Taken before CER and PRV move the contents out of the optionals below.
        bool both = cer && prv;
        auto entry = Params::Create();
        entry->Replace("CER", NamedData(row.certFile, cer ? std::optional<Value>(std::move(*cer)) : std::nullopt));
        entry->Replace("PRV", NamedData(row.keyFile, prv ? std::optional<Value>(std::move(*prv)) : std::nullopt));
        entry->Replace("PSW", NamedData(row.passwordString, both ? std::move(password) : std::nullopt));
        certs.emplace_back(entry);
    }
    return certs;
}

// A backup made without a password is protected with the default one,
// which every installation shares: say so where the administrator looks.
// A cloud backup is sealed under it all the same, so all of it is readable
// to whoever reads the storage and knows that password.
void WarnOfDefaultPassword(Reporter& reporter, const SecretsRun& run) {
    // Only the shared default password warns; any other password returns here.
    if (run.secret.password != DefaultPassword()) return;
    // A non-empty cloud location picks the cloud wording; otherwise the message names the backup
    // folder.
    const std::string text =
        !run.options.cloudBackup.empty()
            ? ZRBK::Text(ZRBK::kTextDefaultPasswordCloudBackup, {run.options.cloudBackup})
            : ZRBK::Text(ZRBK::kTextDefaultPasswordBackup, {run.place.folder});
    reporter.ReportMessage(TimeStampPrefix() + text + "\n");
    ZRSTD::Report(text, kModule, ZRSTD::kEventComponent);
}

// The form a peer that reads nothing newer needs, bit for bit.
void WriteRc4Form(const SecretsRun& run, ConstBytes plain) {
    // The file holds the protected bytes and the CRC-32 of the plain bytes. The restore recomputes
    // the CRC after unprotecting, because that is the only way this form shows a wrong password.
    // The file is written with mode 0600.
    Params file;
    file.Replace("SECRETS", ProtectBlock(plain, run.secret.password));
    // The unsigned CRC is stored as a signed 32-bit int with the same bits, and RestoreRc4Form
    // casts it back: 0xFFFFFFFF goes out as -1 and returns as 0xFFFFFFFF.
    file.Replace("CRC", static_cast<std::int32_t>(ZRSTD::Crc32(plain)));  // the bit pattern
    ZRPAR::SerializeToFile(CertInfoPath(run), file, 0600);
}

void WriteSealedForm(const SecretsRun& run, ConstBytes plain) {
    // The parameters from NewParams derive the master key and are passed to SealSecrets with it,
    // so a restore can read them back from the sealed header and derive the same key.
    const ZRCMPWD::KdfParams& kdf = run.secret.keys->NewParams();
    const ZRCMPWD::MasterKey& key = run.secret.keys->Get(run.secret.password, kdf);
    std::array<std::uint8_t, ZRCMPWD::kGcmNonceSize> nonce{};
    // If RAND_bytes reports failure, the backup stops rather than seal with a nonce that was never
    // filled.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        ZRSTD::ThrowGeneral("No random bytes for a nonce.");
    // An atomic write, so a failed run does not leave a half-written file where the previous one
    // stood.
    ZRSTD::WriteFileAtomically(CertInfoPath(run), SealSecrets(plain, key, kdf, nonce), 0600);
}

void BackupSecrets(Reporter& reporter, const SecretsRun& run) {
    ZRSTD::Measure measure(kModule, "BackupSecrets");
    ScrubbedTree secrets;
    secrets->Replace("KEYS", BackupKeyPairs());
    secrets->Replace("CERT", BackupCertificates());

    Binary plain = ZRPAR::SerializeToMemory(*secrets);
    // plain holds every secret in the clear; the guard frees it through ZRCMPWD::Free even when
    // the warning or the write throws.
    OnExit wipe([&] { ZRCMPWD::Free(plain); });
    WarnOfDefaultPassword(reporter, run);
    // The RC4 form is for peers that read nothing newer; only versions that
    // read the sealed form read a sealed backup, so it never takes the weaker one.
    const bool rc4 = !run.options.sealed && ZRPRSS::LoadServerFlag(kCertInfoRc4Flag, false);
    if (rc4) WriteRc4Form(run, plain);
    else WriteSealedForm(run, plain);
    ZRSTD::Trace(4, kModule, "BackupSecrets: '{}' written in the {} form", CertInfoPath(run),
                 CertInfoFormName(rc4 ? CertInfoForm::kRc4 : CertInfoForm::kSealed));
}

// ---- Restore ----

// Readers of the secrets tree: a value of another kind than expected counts as absent.
const Params* TreeAt(const Params* tree, std::string_view name) {
    // Each reader accepts a null tree, so chained lookups such as BinaryAt(TreeAt(pair, "PUBKEY"),
    // "DATA") give null at the first missing or wrong-kind step instead of failing.
    const Value* v = tree ? tree->Find(name) : nullptr;
    return v && v->GetKind() == Kind::Params ? v->AsParams().get() : nullptr;
}
const ZRPAR::Array* ArrayAt(const Params* tree, std::string_view name) {
    const Value* v = tree ? tree->Find(name) : nullptr;
    return v && v->GetKind() == Kind::Array ? &v->AsArray() : nullptr;
}
const Binary* BinaryAt(const Params* tree, std::string_view name) {
    const Value* v = tree ? tree->Find(name) : nullptr;
    return v && v->GetKind() == Kind::Binary ? &v->AsBinary() : nullptr;
}
const std::string* StringAt(const Params* tree, std::string_view name) {
    const Value* v = tree ? tree->Find(name) : nullptr;
    return v && v->GetKind() == Kind::String ? &v->AsString() : nullptr;
}
std::string NameAt(const Params* tree) {
    // A missing name reads as "", which no table row holds and CertPathFromBackup refuses, so a
    // check on it fails.
    const std::string* name = StringAt(tree, "NAME");
    return name ? *name : std::string();
}

// The names are checked in the check-only pass too, so a bad file stops
// the restore before anything is written.
void RestoreSecrets_Key(const SecretsRun& run, const std::string& pubName, const std::string& prvName,
                        const Binary* pubData, const Binary* prvData, bool checkOnly) {
    // Names are checked only when both data blocks exist; an entry missing either is skipped when
    // writing, so its names never matter.
    if (pubData && prvData) CheckKeyPairNames(run, pubName, prvName);
    if (checkOnly) return;
    ZRSTD::Trace(4, kModule, "{}: szwPubName={}, szwPrvName={}", "RestoreSecrets_Key", pubName, prvName);
    if (!pubData || !prvData) return;
    ZRCMPWD::PutData(pubName, *pubData);
    ZRCMPWD::PutData(prvName, *prvData);
}

void StoreCertFile(const std::string& path, ConstBytes data) {
    // The certificate folder is created with mode 0700 before each write, since a restore onto a
    // fresh machine may lack it.
    ZRSTD::CreateDirectories(CertFolder(), 0700);
    ZRSTD::WriteFileAtomically(path, data, 0600);
}

void RestoreSecrets_Cert(const SecretsRun& run, const std::string& passName, const std::string* password,
                         const std::string& cerName, const Binary* cerData, const std::string& prvName,
                         const Binary* prvData, bool checkOnly) {
    // An entry counts only with certificate bytes, key bytes and a non-empty password; anything
    // less is skipped in both passes, without any check.
    bool complete = cerData && prvData && password && !password->empty();
    std::string cerPath, prvPath;
    if (complete) {
        // Paths are built in the check pass as well, so a bad file name throws before the first
        // write.
        cerPath = CertPathFromBackup(run, cerName);
        prvPath = CertPathFromBackup(run, prvName);
        CheckPasswordStringName(run, passName);
    }
    if (checkOnly) return;
    ZRSTD::Trace(4, kModule, "{}: szwPassName={}, szwCerName={}, szwPrvName={}", "RestoreSecrets_Cert", passName,
                 cerName, prvName);
    if (!complete) return;
    StoreCertFile(cerPath, *cerData);
    StoreCertFile(prvPath, *prvData);
    ZRCMPWD::StorePrivateString(passName, *password);
}

// The serialised secrets tree of the sealed and the RC4 form, opened.
void RestoreSecretsTree(const SecretsRun& run, ConstBytes plain, bool checkOnly) {
    // The deserialised tree is kept for the length of both walks.
    ScrubbedTree tree(ZRPAR::DeserializeFromMemory(plain));
    // One walk over KEYS (skipped for a certificate-only run) and CERT. Entries that are not trees
    // give null readers, and so are skipped.
    auto apply = [&](bool check) {
        if (!run.options.certOnly) {
            if (const ZRPAR::Array* keys = ArrayAt(tree.get(), "KEYS")) {
                for (const Value& entry : *keys) {
                    const Params* pair = entry.GetKind() == Kind::Params ? entry.AsParams().get() : nullptr;
                    const Params* pub = TreeAt(pair, "PUBKEY");
                    const Params* prv = TreeAt(pair, "PRVKEY");
                    RestoreSecrets_Key(run, NameAt(pub), NameAt(prv), BinaryAt(pub, "DATA"), BinaryAt(prv, "DATA"),
                                       check);
                }
            }
        }
        if (const ZRPAR::Array* certs = ArrayAt(tree.get(), "CERT")) {
            for (const Value& entry : *certs) {
                const Params* row = entry.GetKind() == Kind::Params ? entry.AsParams().get() : nullptr;
                const Params* cer = TreeAt(row, "CER");
                const Params* prv = TreeAt(row, "PRV");
                const Params* psw = TreeAt(row, "PSW");
                RestoreSecrets_Cert(run, NameAt(psw), StringAt(psw, "DATA"), NameAt(cer), BinaryAt(cer, "DATA"),
                                    NameAt(prv), BinaryAt(prv, "DATA"), check);
            }
        }
    };
    // Every entry is checked before the first one is written, so a bad
    // entry stops even a restore without a check-only pass with nothing written.
    apply(true);
    // A normal restore walks the tree a second time to write. For example, a certificate name
    // containing '/' in the last entry throws during the first walk, before any key pair is
    // stored.
    if (!checkOnly) apply(false);
}

void RestoreSealedForm(const SecretsRun& run, ConstBytes bytes, bool checkOnly) {
    // The header is read first; its KDF parameters feed the key derivation.
    const SealedHeader header = ReadSealedHeader(bytes, CertInfoPath(run));
    // A restore derives the key once: the manifest's check met the same
    // parameters first.
    const ZRCMPWD::MasterKey& key = run.secret.keys->Get(run.secret.password, header.kdf);
    const ZRSTD::SecureBytes plain = OpenSealedSecrets(bytes, header, key, CertInfoPath(run));
    RestoreSecretsTree(run, plain, checkOnly);
}

void RestoreRc4Form(const SecretsRun& run, const Params& file, bool checkOnly) {
    const Value* secrets = file.Find("SECRETS");
    // The caller has already seen that SECRETS exists, so only its kind is checked here.
    if (secrets->GetKind() != Kind::Binary) ThrowDamaged(run, "\"SECRETS\" is no byte block");
    const Value* crc = file.Find("CRC");
    // A missing or non-integer CRC reads as 0, so the password is reported invalid unless the
    // unprotected bytes happen to have CRC 0.
    auto expectedCrc = static_cast<std::uint32_t>(crc && crc->GetKind() == Kind::Int ? crc->AsInt() : 0);
    // The transform is its own inverse, so protecting the stored bytes again with the same
    // password yields the plain tree.
    Binary plain = ProtectBlock(secrets->AsBinary(), run.secret.password);
    OnExit wipe([&] { ZRCMPWD::Free(plain); });
    // The password error is raised before any tree walk, so nothing is written under a wrong
    // password.
    if (ZRSTD::Crc32(plain) != expectedCrc) ThrowLocalizedError(ZRBK::kTextInvalidPassword);
    RestoreSecretsTree(run, plain, checkOnly);
}

// A zero-terminated UTF-16LE password of the oldest form, as UTF-8.
std::string OldFormPassword(const Binary& bytes) {
    std::u16string units = ZRCMPWD::FromUtf16LeBytes(bytes);
    OnExit wipe([&] { Wipe(units); });
    // The text is cut at the first zero unit, so anything after the terminator is dropped: the
    // units 'a','b',0,'x' give "ab".
    units.resize(std::char_traits<char16_t>::length(units.c_str()));
    return ZRCMPWD::Utf16ToUtf8(units);
}

void RestoreSecrets_Old(const SecretsRun& run, const Params& file, bool checkOnly) {
    ZRSTD::Measure measure(kModule, "RestoreSecrets_Old");
    const Binary* sign = BinaryAt(&file, "SIGN");
    const Binary* pswd = BinaryAt(&file, "PSWD");
    const Binary* p1 = BinaryAt(&file, "p1");
    const Binary* p2 = BinaryAt(&file, "p2");
    const Binary* cert = BinaryAt(&file, "CERT");
    const Binary* privKey = BinaryAt(&file, "PRIVKEY");
    // These six must all be byte blocks; the mobile values are optional and are read later.
    if (!sign || !pswd || !p1 || !p2 || !cert || !privKey)
        ThrowDamaged(run, "it holds neither \"SECRETS\" nor the values of the older form");

    // SIGN, PSWD, p1 and p2 were protected as one stream.
    std::array<ConstBytes, 4> chunks = {*sign, *pswd, *p1, *p2};
    // The chunks are unprotected in the order they were protected: SIGN's bytes advance the key
    // stream to where PSWD began, and so on through p2.
    std::vector<Binary> plain = ProtectWithPassword(run.secret.password, chunks);
    std::optional<Binary> mobilePlain;
    OnExit wipePlain([&] {
        for (auto& b : plain) ZRCMPWD::Free(b);
        if (mobilePlain) ZRCMPWD::Free(*mobilePlain);
    });
    // The mobile password is a separate stream, started afresh.
    if (const Binary* mobile = BinaryAt(&file, "PSWDMBL")) mobilePlain = ProtectBlock(*mobile, run.secret.password);

    const Binary& signPlain = plain[0];
    const Binary& pswdPlain = plain[1];
    // Nine code units, the eight letters and their zero, give 18 little-endian bytes that are
    // compared byte for byte with SIGN's plain bytes.
    Binary expected = ZRCMPWD::ToUtf16LeBytes(std::u16string_view(kOldFormSignature, 9));  // with the terminator
    // The password must be whole code units ending in a zero unit: 6 bytes with the last two zero
    // pass, while 5 bytes or a non-zero last unit fail.
    bool pswdSound = !pswdPlain.empty() && pswdPlain.size() % 2 == 0 && pswdPlain[pswdPlain.size() - 2] == 0 &&
                     pswdPlain.back() == 0;
    // Either check failing is taken as a wrong password, since RC4 under the wrong key yields
    // bytes of the right size that fail these checks.
    if (signPlain != expected || !pswdSound) ThrowLocalizedError(ZRBK::kTextInvalidPassword);

    std::string password, mobilePassword;
    OnExit wipePasswords([&] {
        Wipe(password);
        Wipe(mobilePassword);
    });
    password = OldFormPassword(pswdPlain);
    if (mobilePlain) {
        // An odd byte count cannot hold UTF-16 code units, so it is reported as damage.
        if (mobilePlain->size() % 2 != 0) ThrowDamaged(run, "the mobile certificate's password is no UTF-16 text");
        mobilePassword = OldFormPassword(*mobilePlain);
    }
    const Binary* certMobile = BinaryAt(&file, "CERTMBL");
    const Binary* privKeyMobile = BinaryAt(&file, "PRIVKEYMBL");
    // Check-only ends here, once the signature and both passwords have been checked; nothing is
    // stored.
    if (checkOnly) return;

    // plain[2] goes to the main public slot and plain[3] to the main private slot, unless the run
    // is certificate-only.
    if (!run.options.certOnly) {
        ZRCMPWD::PutData(kMainKeyPair.pubSlot, plain[2]);
        ZRCMPWD::PutData(kMainKeyPair.prvSlot, plain[3]);
    }
    StoreCertFile(ZRSTD::JoinPath(CertFolder(), kMainCert.keyFile), *privKey);
    StoreCertFile(ZRSTD::JoinPath(CertFolder(), kMainCert.certFile), *cert);
    ZRCMPWD::StorePrivateString(kMainCert.passwordString, password);
    // The mobile certificate is restored only when both of its files and its password are present.
    if (certMobile && privKeyMobile && mobilePlain) {
        StoreCertFile(ZRSTD::JoinPath(CertFolder(), kMobileCert.keyFile), *privKeyMobile);
        StoreCertFile(ZRSTD::JoinPath(CertFolder(), kMobileCert.certFile), *certMobile);
        ZRCMPWD::StorePrivateString(kMobileCert.passwordString, mobilePassword);
    }
}

void RestoreSecrets(const SecretsRun& run, bool checkOnly) {
    ZRSTD::Measure measure(kModule, "RestoreSecrets");
    // The read is capped at kMaxCertInfoSize.
    Binary bytes = ZRSTD::ReadUntrustedFile(CertInfoPath(run), kMaxCertInfoSize);
    // The older forms carry certificate files in the clear.
    OnExit wipe([&] { ZRCMPWD::Free(bytes); });
    // The sealed form is recognised from the raw bytes; every other file is parsed as a params
    // tree, and the presence of SECRETS picks the RC4 form over the oldest.
    if (IsSealedForm(bytes)) {
        RestoreSealedForm(run, bytes, checkOnly);
        return;
    }
    ScrubbedTree file(ZRPAR::DeserializeFromMemory(bytes));
    if (file->Find("SECRETS")) RestoreRc4Form(run, *file, checkOnly);
    else RestoreSecrets_Old(run, *file, checkOnly);
}

}  // namespace

void ProcessSecrets(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                    const SecretsOptions& options, int mode) {
    ZRSTD::Measure measure(kModule, "ProcessSecrets");
    const SecretsRun run{place, secret, options};
    // place.restore picks the direction; mode matters only on a restore, where kSecretsCheckOnly
    // stops before anything is written.
    if (place.restore)
        RestoreSecrets(run, mode == kSecretsCheckOnly);
    else
        BackupSecrets(reporter, run);
}

}  // namespace ZRBK
