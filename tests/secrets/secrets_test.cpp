// Secrets in a backup: "certinfo.dat" written from a provisioned
// installation and restored into another one, the older forms (fixtures
// written by the earlier versions' code), and the damaged files, wrong
// passwords and foreign secret names that must stop a restore before it
// writes anything.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/messages.h"
#include "common/progress.h"
#include "manifest/manifest.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "pwd/cert_file.h"
#include "pwd/local_protection.h"
#include "pwd/secret_store.h"
#include "request/resolved_run.h"
#include "secrets/certinfo_forms.h"
#include "secrets/password_protection.h"
#include "secrets/secret_tables.h"
#include "secrets/secrets.h"
#include "std/error.h"
#include "std/events.h"
#include "std/file.h"
#include "std/paths.h"
#include "support/run.h"
#include "support/sealed_reference.h"

namespace {

using ZRPAR::Binary;

// What the secrets step is given of one run.
struct SecretsCall {
    // Where the backup lives and whether this run restores into it or backs up to it.
    ZRBK::BackupPlace place;
    // The run's password and the shared key holder it is stretched with.
    ZRBK::RunSecret secret;
    ZRBK::SecretsOptions options;
};
// Passes the parts of `call` on unchanged; `mode` is kSecretsCheckOnly or kSecretsNormal.
void ProcessSecrets(ZRBK::Reporter& reporter, const SecretsCall& call, int mode) {
    ZRBK::ProcessSecrets(reporter, call.place, call.secret, call.options, mode);
}

// The "ä" makes the password non-ASCII, and a case changed copy of it serves as a wrong password
// later.
const std::string kPassword = "B\xC3\xA4" "ckup-pass 1";
// The password the fixtures of the older forms were written with.
const std::string kFixturePassword = "Fixture-pass \xC3\xA4";

// The fixtures live in the source tree, so this path does not depend on the build folder.
std::string Fixture(const std::string& name) { return std::string(ZR_SOURCE_DIR) + "/tests/secrets/fixtures/" + name; }

// Reads the whole file as text, for digests and the event log.
std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An installation made by "zrsuite init".
class Installation {
public:
    // Each installation gets its own temporary folder; a failing init is only an EXPECT, so the
    // test carries on and fails later on its digests.
    explicit Installation(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"init", "--root", m_dir.Path()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = zrtest::Run(Zrsuite(), args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    static std::string Zrsuite() { return zrtest::BinaryPath("tools/zrsuite/zrsuite"); }
    const std::string& Root() const { return m_dir.Path(); }
    // The secrets code finds its installation through this process-wide variable, so whichever
    // installation called Use last is the one read and written.
    void Use() const { ::setenv("ZRSUITE_ROOT", Root().c_str(), 1); }
    // The secrets part of "zrsuite digest", line by line.
    std::string Digest() const {
        // The digest is what tests compare before and after a restore, so the exit status is
        // checked here too.
        auto r = zrtest::Run(Zrsuite(), {"digest", "--root", Root(), "--part", "secrets", "--verbose"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }
    // Removes every secret: the state of a freshly set up server.
    void Wipe() const {
        // Without the secrets database, the machine key and the certificate folder, the
        // installation has no secret left to compare against.
        ZRSTD::DeletePath(ZRSTD::JoinPath(Root(), "etc/secrets.sqlite"));
        ZRSTD::DeletePath(ZRSTD::JoinPath(Root(), "etc/machine.key"));
        ZRSTD::DeletePath(ZRSTD::JoinPath(Root(), "data/cert"));
    }

private:
    // The folder owns the installation and is removed with it.
    zrtest::TempDir m_dir;
};

// All calls of one test share one backup folder and one key holder.
class Secrets : public ::testing::Test {
protected:
    // Requests share one key holder, as the steps of one run do: the
    // password is stretched once for all of them.
    SecretsCall Request(bool restore, const std::string& password = kPassword) const {
        SecretsCall request;
        request.place.restore = restore;
        request.place.folder = backup.Path();
        // The password is copied into the request's own storage; `keys` is shared, not copied, so
        // derivations made by one request serve the next.
        request.secret.password.assign(password.data(), password.size());
        request.secret.keys = keys;
        return request;
    }
    // A backup in the sealed form, or with the server flag set in the RC4 form.
    // Its lines go to `seen` when given.
    void Backup(const Installation& from, bool rc4 = false, const std::string& password = kPassword,
                ZRBK::Reporter* seen = nullptr) {
        from.Use();
        // The flag is saved before the step runs: with it set the backup writes the RC4 form,
        // without it the sealed form.
        ZRPRSS::SaveServerFlag(ZRBK::kCertInfoRc4Flag, rc4);
        // Lines go to the test's own reporter unless a capturing one is given.
        ProcessSecrets(seen ? *seen : reporter, Request(false, password), ZRBK::kSecretsNormal);
    }
    // A restore as the flow runs it: the check-only pass, then the writing one.
    void Restore(const Installation& into, const SecretsCall& request) {
        into.Use();
        // The check-only pass must fail on a bad file before the writing pass can change anything;
        // the tests below check both modes leave the target unchanged.
        ProcessSecrets(reporter, request, ZRBK::kSecretsCheckOnly);
        ProcessSecrets(reporter, request, ZRBK::kSecretsNormal);
    }
    // The secrets file inside the backup folder.
    std::string CertInfo() const { return backup / "certinfo.dat"; }

    // The secrets tree of a sealed file, opened with the program's code.
    ZRPAR::ParamsPtr OpenTree() const {
        // The header gives the cost and salt, and keys->Get reuses a key already derived for them,
        // so opening here adds no derivation after a backup.
        Binary file = ZRSTD::ReadFile(CertInfo());
        ZRBK::SealedHeader header = ZRBK::ReadSealedHeader(file, CertInfo());
        ZRSTD::SecureBytes plain =
            ZRBK::OpenSealedSecrets(file, header, keys->Get(kPassword, header.kdf), CertInfo());
        return ZRPAR::DeserializeFromMemory(plain);
    }
    // Seals the tree changed by `edit` again with the right password, as a
    // hostile but well-formed file.
    void Reseal(const std::function<void(ZRPAR::Params&)>& edit) const {
        // Reusing the header's parameters and nonce with the right key makes a file that passes
        // the password and integrity checks, so only the edited names inside can stop a restore.
        Binary file = ZRSTD::ReadFile(CertInfo());
        ZRBK::SealedHeader header = ZRBK::ReadSealedHeader(file, CertInfo());
        ZRPAR::ParamsPtr tree = OpenTree();
        edit(*tree);
        // Written atomically and private, like a file the backup itself writes.
        ZRSTD::WriteFileAtomically(CertInfo(),
                                   ZRBK::SealSecrets(ZRPAR::SerializeToMemory(*tree), keys->Get(kPassword, header.kdf),
                                                     header.kdf, header.nonce),
                                   0600);
    }

    zrtest::TempDir backup;
    // A fresh holder stands for a new run; tests replace it to make one.
    std::shared_ptr<ZRCMPWD::RunKeys> keys = std::make_shared<ZRCMPWD::RunKeys>();
    // Lines of steps that were not given a capturing reporter.
    ZRBK::Reporter reporter;
};

// An invalid password is the located error with module ZRBCKP and code 1; the ASSERT inside
// returns from this function only.
void ExpectInvalidPassword(const std::function<void()>& run) {
    try {
        run();
        ADD_FAILURE() << "no error";
    } catch (const ZRSTD::Error& e) {
        ASSERT_TRUE(e.Loc().has_value()) << ZRSTD::MakeUpFullErrorDescription(e);
        EXPECT_EQ(e.Loc()->module, "ZRBCKP");
        EXPECT_EQ(e.Loc()->code, 1);
    }
}

// A damaged file: the general error naming it, never "Invalid password".
void ExpectDamaged(const std::function<void()>& run, const std::string& path) {
    // A damaged file must carry no location, so it can never be mistaken for a wrong password, and
    // its text must name the file in quotes.
    try {
        run();
        ADD_FAILURE() << "no error";
    } catch (const ZRSTD::Error& e) {
        EXPECT_FALSE(e.Loc().has_value()) << ZRSTD::MakeUpFullErrorDescription(e);
        EXPECT_EQ(e.Code(), ZRSTD::kErrorGeneral) << ZRSTD::MakeUpFullErrorDescription(e);
        EXPECT_NE(std::string(e.what()).find("'" + path + "'"), std::string::npos) << e.what();
    }
}

// The digest lines of one table row's names.
std::string Line(const std::string& digest, const std::string& name) {
    // Finds the first " name " in the digest and returns from there to the end of its line; a name
    // that is missing gives an empty string, so two digests without it compare equal.
    auto pos = digest.find(" " + name + " ");
    if (pos == std::string::npos) return {};
    auto end = digest.find('\n', pos);
    return digest.substr(pos, end - pos);
}

TEST_F(Secrets, RoundTripIntoAnotherOrAWipedInstallation) {
    // The same round trip into an untouched installation and into a wiped one; the backup file is
    // deleted at the end so the next pass writes it anew.
    for (bool wipe : {false, true}) {
        SCOPED_TRACE(wipe ? "wiped" : "another installation");
        Installation source;
        std::string expected = source.Digest();
        Backup(source);

        // The new file must be private to its owner and in the sealed form.
        struct stat st {};
        ASSERT_EQ(::stat(CertInfo().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(ZRBK::IsSealedForm(ZRSTD::ReadFile(CertInfo())));

        Installation target;
        if (wipe) target.Wipe();
        // The target must differ from the source first, or an equal digest afterwards would prove
        // nothing.
        ASSERT_NE(target.Digest(), expected);
        Restore(target, Request(true));
        EXPECT_EQ(target.Digest(), expected);
        ZRSTD::DeletePath(CertInfo());
    }
}

// The file of a real backup, opened from its layout alone: the backup's
// cost, a salt and nonce of its own, the tree inside it.
TEST_F(Secrets, SealedFileHoldsTheTreeAtTheBackupCost) {
    Installation source;
    Backup(source);
    const Binary file = ZRSTD::ReadFile(CertInfo());
    // 80 bytes is more than the fixed header, so the reads below stay inside the file.
    ASSERT_GT(file.size(), 80u);
    EXPECT_EQ(Binary(file.begin(), file.begin() + 8), (Binary{'Z', 'R', 'C', 'I', 1, 1, 1, 0}));
    // Passes, memory in KiB and lanes are little-endian 32-bit values at offsets 8, 12 and 16: 3,
    // 262144 and 1.
    EXPECT_EQ(zrtest::GetU32(file, 8), 3u);
    EXPECT_EQ(zrtest::GetU32(file, 12), 256u * 1024);
    EXPECT_EQ(zrtest::GetU32(file, 16), 1u);

    // The reference opens the file from its layout alone, not with the program's code.
    const std::optional<Binary> plain = zrtest::ReferenceOpen(kPassword, file);
    ASSERT_TRUE(plain.has_value());
    auto tree = ZRPAR::DeserializeFromMemory(*plain);

    // Four key pairs, in the order of kKeyPairs; the public key's data must equal the slot's,
    // while of the private key only the name is checked.
    const auto& keyPairs = tree->GetArray("KEYS");
    ASSERT_EQ(keyPairs.size(), 4u);
    for (size_t i = 0; i < keyPairs.size(); ++i) {
        const auto& pub = keyPairs[i].AsParams()->GetParams("PUBKEY");
        EXPECT_EQ(pub->GetString("NAME"), ZRBK::kKeyPairs[i].pubSlot);
        EXPECT_EQ(pub->GetBinary("DATA"), ZRCMPWD::GetData(ZRBK::kKeyPairs[i].pubSlot));
        EXPECT_EQ(keyPairs[i].AsParams()->GetParams("PRVKEY")->GetString("NAME"), ZRBK::kKeyPairs[i].prvSlot);
    }
    // Six certificate rows in the order of kCertRows; a row carries its certificate and password
    // data only when its certificate file exists in the installation.
    const auto& certs = tree->GetArray("CERT");
    ASSERT_EQ(certs.size(), 6u);
    for (size_t i = 0; i < certs.size(); ++i) {
        const auto& row = ZRBK::kCertRows[i];
        const auto& entry = *certs[i].AsParams();
        EXPECT_EQ(entry.GetParams("CER")->GetString("NAME"), row.certFile);
        EXPECT_EQ(entry.GetParams("PRV")->GetString("NAME"), row.keyFile);
        EXPECT_EQ(entry.GetParams("PSW")->GetString("NAME"), row.passwordString);
        bool hasFiles = ZRSTD::IfExists(ZRSTD::JoinPath(ZRBK::CertFolder(), row.certFile));
        EXPECT_EQ(entry.GetParams("CER")->Has("DATA"), hasFiles) << row.certFile;
        EXPECT_EQ(entry.GetParams("PSW")->Has("DATA"), hasFiles) << row.certFile;
        if (hasFiles) {
            EXPECT_EQ(entry.GetParams("PSW")->GetString("DATA"), ZRCMPWD::RetrievePrivateString(row.passwordString));
            // The file itself must not show the certificate in the clear.
            Binary cer = ZRCMPWD::Cert_FromFile(ZRSTD::JoinPath(ZRBK::CertFolder(), row.certFile));
            // A 60-byte slice from inside the certificate must not appear anywhere in the file;
            // this needs a certificate of at least 90 bytes.
            EXPECT_EQ(std::search(file.begin(), file.end(), cer.begin() + 30, cer.begin() + 90), file.end());
        }
    }

    // Another backup (another run) of the same secrets: a salt and a nonce of its own.
    keys = std::make_shared<ZRCMPWD::RunKeys>();
    // Bytes 20 to 35 are the salt and 36 to 47 the nonce; a new run must draw both anew.
    Backup(source);
    const Binary again = ZRSTD::ReadFile(CertInfo());
    EXPECT_NE(Binary(again.begin() + 20, again.begin() + 36), Binary(file.begin() + 20, file.begin() + 36));
    EXPECT_NE(Binary(again.begin() + 36, again.begin() + 48), Binary(file.begin() + 36, file.begin() + 48));
}

// One run stretches its password once: the secrets and the manifest of a
// backup share the parameters and the salt, and a restore that checks the
// manifest first opens the secrets with the key it derived for it.
TEST_F(Secrets, OneDerivationServesTheSecretsAndTheManifest) {
    Installation source;
    Backup(source);
    // With the same key holder the manifest reuses the key the secrets step derived, so the count
    // stays at 1.
    ZRBK::WriteManifest(backup.Path(), kPassword, *keys);
    EXPECT_EQ(keys->Derivations(), 1u);
    const ZRBK::SealedHeader header = ZRBK::ReadSealedHeader(ZRSTD::ReadFile(CertInfo()), CertInfo());

    Installation target;
    target.Use();
    for (const std::string& password : {kPassword, std::string("wrong")}) {
        SCOPED_TRACE(password);
        // Each password starts a new run: reading the manifest derives its key once, and the
        // secrets step then reuses it, right password or wrong.
        keys = std::make_shared<ZRCMPWD::RunKeys>();
        const ZRBK::ManifestRead manifest = ZRBK::ReadManifest(backup.Path(), password, *keys);
        if (password == kPassword) {
            ASSERT_TRUE(manifest.signatureValid);
            EXPECT_EQ(manifest.manifest.kdf, header.kdf);
            Restore(target, Request(true, password));
        } else {
            EXPECT_FALSE(manifest.signatureValid);
            // With the wrong password the manifest's signature fails and the secrets refuse it as
            // an invalid password, still without a second derivation.
            ExpectInvalidPassword([&] { ProcessSecrets(reporter, Request(true, password), ZRBK::kSecretsCheckOnly); });
        }
        EXPECT_EQ(keys->Derivations(), 1u);
    }
    EXPECT_EQ(target.Digest(), source.Digest());
}

TEST_F(Secrets, OptionalPairMayBeMissingRequiredOnesMayNot) {
    // Without the optional pair the tree has three key pairs instead of four, and restoring that
    // into a wiped installation must still give the source's digest.
    Installation source({"--no-optional-pair"});
    std::string expected = source.Digest();
    Backup(source);
    EXPECT_EQ(OpenTree()->GetArray("KEYS").size(), 3u);
    Installation target;
    target.Wipe();
    Restore(target, Request(true));
    EXPECT_EQ(target.Digest(), expected);

    // Without a required slot the backup stops and writes no file.
    ZRSTD::DeletePath(CertInfo());
    // Removing the private key of a required pair from the secrets database makes the next backup
    // fail with a not-found error naming that slot.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((source.Root() + "/etc/secrets.sqlite").c_str(), &db), SQLITE_OK);
    std::string sql = std::string("DELETE FROM protected_data WHERE name = '") + ZRBK::kKeyPairs[1].prvSlot + "'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        Backup(source);
        ADD_FAILURE() << "no error";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.Code(), ZRSTD::kErrorNotFound);
        EXPECT_EQ(e.Params().at(0), ZRBK::kKeyPairs[1].prvSlot);
    }
    // The failed backup must leave no partial file behind.
    EXPECT_FALSE(ZRSTD::IfExists(CertInfo()));
}

TEST_F(Secrets, CertificateOnlyRestoreLeavesTheKeySlots) {
    Installation source;
    std::string from = source.Digest();
    Backup(source);
    Installation target;
    std::string before = target.Digest();
    auto request = Request(true);
    // A certificate-only restore takes the certificate rows' key files and password strings from
    // the backup and leaves every key slot as the target had it.
    request.options.certOnly = true;
    Restore(target, request);
    std::string after = target.Digest();
    for (const auto& row : ZRBK::kKeyPairs) EXPECT_EQ(Line(after, row.prvSlot), Line(before, row.prvSlot));
    for (const auto& row : ZRBK::kCertRows) {
        EXPECT_EQ(Line(after, row.keyFile), Line(from, row.keyFile));
        EXPECT_EQ(Line(after, row.passwordString), Line(from, row.passwordString));
    }
}

// Gathers console messages into one string and ignores progress.
class CapturingSink : public ZRBK::IZrUtLog {
public:
    void OnMessage(const std::string& text, bool) override { messages += text; }
    void OnProgress(int) override {}
    std::string messages;
};

// A backup without a password of its own is readable by anyone who holds
// it: the console and the event log say so; one with a password says nothing.
TEST_F(Secrets, BackupWithTheDefaultPasswordWarnsOnTheConsoleAndInTheEventLog) {
    // The warning text has to be registered before a backup can print it.
    ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    Installation source;
    source.Use();
    const std::string warning = "was made without a password of its own";
    for (bool withDefault : {true, false}) {
        SCOPED_TRACE(withDefault ? "default password" : "own password");
        auto sink = std::make_shared<CapturingSink>();
        ZRBK::Reporter seen(sink);
        // The event log is removed each time, so it holds only this backup's events.
        ZRSTD::DeletePath(ZRSTD::GetEventLogPath());
        // The default password itself must never be printed to the console or written to the event
        // log, only the warning about it.
        const ZRSTD::SecureString fallback = ZRBK::DefaultPassword();
        Backup(source, false, withDefault ? std::string(fallback.c_str()) : kPassword, &seen);
        const std::string events = ZRSTD::IfExists(ZRSTD::GetEventLogPath()) ? Text(ZRSTD::GetEventLogPath()) : "";
        EXPECT_EQ(sink->messages.find(warning) != std::string::npos, withDefault) << sink->messages;
        EXPECT_EQ(events.find(warning) != std::string::npos, withDefault) << events;
        EXPECT_EQ(sink->messages.find(fallback.c_str()), std::string::npos);
        EXPECT_EQ(events.find(fallback.c_str()), std::string::npos);
    }
}

// ---- The older forms ----

// Fixtures written by the code of earlier versions, with the digest of the
// installation they were made from.
TEST_F(Secrets, Rc4FormFixtureRestoresAndTheFlagWritesItBackByteForByte) {
    // The fixture was written with kFixturePassword from the installation this digest describes.
    const std::string expected = Text(Fixture("secrets-digest.txt"));
    const Binary fixture = ZRSTD::ReadFile(Fixture("certinfo-rc4.dat"));
    ZRSTD::WriteFileAtomically(CertInfo(), fixture, 0600);
    Installation target;
    target.Wipe();
    Restore(target, Request(true, kFixturePassword));
    EXPECT_EQ(target.Digest(), expected);
    ExpectInvalidPassword([&] { ProcessSecrets(reporter, Request(true, kPassword), ZRBK::kSecretsCheckOnly); });

    // The same secrets backed up again for a peer that needs the RC4 form:
    // the file earlier versions wrote, to the byte.
    ZRSTD::DeletePath(CertInfo());
    // The restored target, backed up again with the RC4 flag set, must give the fixture back byte
    // for byte, since nothing random goes into that form.
    Backup(target, true, kFixturePassword);
    EXPECT_EQ(ZRSTD::ReadFile(CertInfo()), fixture);
    EXPECT_EQ(keys->Derivations(), 0u) << "the RC4 form stretches nothing";

    // A sealed backup never takes the weaker form, whatever the flag says.
    ZRSTD::DeletePath(CertInfo());
    SecretsCall sealed = Request(false, kFixturePassword);
    // The server flag is still set from the backup above; the option forces the sealed form over
    // it.
    sealed.options.sealed = true;
    ProcessSecrets(reporter, sealed, ZRBK::kSecretsNormal);
    EXPECT_EQ(ZRBK::DescribeCertInfo(CertInfo()).form, ZRBK::CertInfoForm::kSealed);
}

TEST_F(Secrets, OldestFormFixtureRestoresTheMainAndTheMobileCertificate) {
    const std::string from = Text(Fixture("secrets-digest.txt"));
    ZRSTD::WriteFileAtomically(CertInfo(), ZRSTD::ReadFile(Fixture("certinfo-oldest.dat")), 0600);
    Installation target;
    const std::string before = target.Digest();
    Restore(target, Request(true, kFixturePassword));
    const std::string after = target.Digest();
    // The oldest form carries only the main and the mobile certificate rows and the main key pair;
    // those come from the fixture's installation.
    for (const auto* row : {&ZRBK::kMainCert, &ZRBK::kMobileCert})
        for (const char* name : {row->certFile, row->keyFile, row->passwordString})
            EXPECT_EQ(Line(after, name), Line(from, name)) << name;
    for (const char* name : {ZRBK::kMainKeyPair.pubSlot, ZRBK::kMainKeyPair.prvSlot})
        EXPECT_EQ(Line(after, name), Line(from, name)) << name;
    // Rows the form does not carry keep the target's own values.
    for (const char* name : {ZRBK::kKeyPairs[1].prvSlot, ZRBK::kCertRows[1].keyFile, ZRBK::kCertRows[4].passwordString})
        EXPECT_EQ(Line(after, name), Line(before, name)) << name;
}

TEST_F(Secrets, OlderFormRestoresTheMainAndTheMobileCertificate) {
    Installation source;
    const std::string from = source.Digest();
    struct Case {
        const char* name;
        bool certOnly;
        bool dropMobilePassword;
    };
    for (const Case& c : {Case{"full", false, false}, Case{"certificate only", true, false},
                          Case{"mobile password missing", false, true}}) {
        SCOPED_TRACE(c.name);
        // The tool writes the older form from the source installation with kPassword.
        auto r = zrtest::Run(Installation::Zrsuite(), {"make-legacy-certinfo", "--root", source.Root(), "--password",
                                                       kPassword, "--out", CertInfo()});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        if (c.dropMobilePassword) {
            // Without PSWDMBL the mobile certificate is left out entirely, and its rows keep the
            // target's values.
            auto file = ZRPAR::DeserializeFromFile(CertInfo());
            file->Delete("PSWDMBL");
            ZRPAR::SerializeToFile(CertInfo(), *file, 0600);
        }

        Installation target;
        const std::string before = target.Digest();
        auto request = Request(true);
        request.options.certOnly = c.certOnly;
        Restore(target, request);
        const std::string after = target.Digest();

        const auto& main = ZRBK::kMainCert;
        const auto& mobile = ZRBK::kMobileCert;
        for (const char* name : {main.certFile, main.keyFile, main.passwordString})
            EXPECT_EQ(Line(after, name), Line(from, name)) << name;
        for (const char* name : {mobile.certFile, mobile.keyFile, mobile.passwordString})
            EXPECT_EQ(Line(after, name), Line(c.dropMobilePassword ? before : from, name)) << name;
        // The main key pair is restored only by a full restore; a certificate-only one leaves it
        // as it was.
        for (const char* name : {ZRBK::kMainKeyPair.pubSlot, ZRBK::kMainKeyPair.prvSlot})
            EXPECT_EQ(Line(after, name), Line(c.certOnly ? before : from, name)) << name;
        // Everything else stays as it was.
        for (const char* name : {ZRBK::kKeyPairs[1].prvSlot, ZRBK::kCertRows[1].keyFile, ZRBK::kCertRows[4].passwordString})
            EXPECT_EQ(Line(after, name), Line(before, name)) << name;
    }
}

TEST_F(Secrets, ZrsuiteNamesTheFormAndItsCostWithoutThePassword) {
    Installation source;
    Backup(source);
    const ZRBK::SealedHeader header = ZRBK::ReadSealedHeader(ZRSTD::ReadFile(CertInfo()), CertInfo());
    struct Case {
        std::string file;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {CertInfo(),
         {"form: sealed (Argon2id, AES-256-GCM)",
          "key derivation: argon2id version 19, passes 3, memory 262144 KiB, lanes 1",
          "salt: " + ZRCMPWD::Hex(header.kdf.salt), "cipher: AES-256-GCM, nonce " + ZRCMPWD::Hex(header.nonce)}},
        {Fixture("certinfo-rc4.dat"), {"form: RC4 (MD5 of the password, no salt, CRC-32 check)", "cipher: RC4"}},
        {Fixture("certinfo-oldest.dat"), {"form: oldest (RC4, MD5 of the password, no salt, signature check)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = zrtest::Run(Installation::Zrsuite(), {"describe-certinfo", c.file});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const std::string& line : c.lines) EXPECT_NE(r.output.find(line + "\n"), std::string::npos) << r.output;
    }
    // A file in none of the forms makes the tool exit with status 1.
    auto r = zrtest::Run(Installation::Zrsuite(), {"describe-certinfo", Fixture("secrets-digest.txt")});
    EXPECT_EQ(r.exitCode, 1) << r.output;
}

// ---- Bad files, wrong passwords and foreign names: nothing may change ----

void EditFile(const std::string& path, const std::function<void(ZRPAR::Params&)>& edit) {
    // For the RC4 and oldest forms, which are parameter files, so single values can be changed or
    // removed.
    auto file = ZRPAR::DeserializeFromFile(path);
    edit(*file);
    ZRPAR::SerializeToFile(path, *file, 0600);
}

// Changes the bytes of the file.
void EditBytes(const std::string& path, const std::function<void(Binary&)>& edit) {
    // For byte-level damage; the file is rewritten private as before.
    Binary raw = ZRSTD::ReadFile(path);
    edit(raw);
    ZRSTD::WriteFileAtomically(path, raw, 0600);
}

enum class Form { kSealed, kRc4, kOldest };
// kError accepts any ZRSTD::Error, for a missing file or one that cannot be read as any form.
enum class Expect { kInvalidPassword, kDamaged, kError };

struct BadCase {
    const char* name;
    Form form;
    std::function<void(const std::string& path)> damage;
    std::string password;
    Expect expect;
};

TEST_F(Secrets, WrongPasswordsDamagedFilesAndForeignNamesStopBeforeAnythingIsWritten) {
    Installation source;
    Installation target;
    const std::string before = target.Digest();
    // Where "../evil.prk" would land if a key file name were allowed out of the certificate
    // folder.
    const std::string escaped = target.Root() + "/data/evil.prk";
    // Cases that rewrite the tree inside a sealed file.
    auto reseal = [this](std::function<void(ZRPAR::Params&)> edit) { return [this, edit](auto&) { Reseal(edit); }; };
    auto editCert = [](size_t row, const char* part, std::string name) {
        return [=](ZRPAR::Params& tree) {
            // GetArray's result is taken by value here, so the edited copy is put back whole with
            // Replace.
            auto certs = tree.GetArray("CERT");
            certs[row].AsParams()->GetParams(part)->Replace("NAME", name);
            tree.Replace("CERT", certs);
        };
    };
    auto editKey = [](size_t row, const char* part, std::string name) {
        return [=](ZRPAR::Params& tree) {
            auto keyPairs = tree.GetArray("KEYS");
            keyPairs[row].AsParams()->GetParams(part)->Replace("NAME", name);
            tree.Replace("KEYS", keyPairs);
        };
    };

    const BadCase cases[] = {
        {"wrong password", Form::kSealed, [](auto&) {}, "other", Expect::kInvalidPassword},
        {"password differs in case", Form::kSealed, [](auto&) {}, "b\xC3\xA4" "ckup-pass 1", Expect::kInvalidPassword},
        {"salt changed", Form::kSealed, [](auto& p) { EditBytes(p, [](Binary& b) { b[27] ^= 0x01; }); }, kPassword,
         Expect::kInvalidPassword},
        {"newer format version", Form::kSealed, [](auto& p) { EditBytes(p, [](Binary& b) { b[4] = 2; }); }, kPassword,
         Expect::kDamaged},
        {"nonce changed", Form::kSealed, [](auto& p) { EditBytes(p, [](Binary& b) { b[40] ^= 0x01; }); }, kPassword,
         Expect::kDamaged},
        {"body changed", Form::kSealed, [](auto& p) { EditBytes(p, [](Binary& b) { b[b.size() / 2] ^= 0x01; }); },
         kPassword, Expect::kDamaged},
        {"tag changed", Form::kSealed, [](auto& p) { EditBytes(p, [](Binary& b) { b.back() ^= 0x01; }); }, kPassword,
         Expect::kDamaged},
        {"truncated", Form::kSealed, [](auto& p) { EditBytes(p, [](Binary& b) { b.resize(b.size() - 20); }); },
         kPassword, Expect::kDamaged},
        {"file missing", Form::kSealed, [](auto& p) { ZRSTD::DeletePath(p); }, kPassword, Expect::kError},
        {"a link in the file's place", Form::kSealed,
         [](auto& p) {
             // The real file moves aside and a link takes its place; the restore must refuse the
             // link rather than follow it.
             ASSERT_EQ(::rename(p.c_str(), (p + ".elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink((p + ".elsewhere").c_str(), p.c_str()), 0);
         },
         kPassword, Expect::kDamaged},
        {"a pipe in the file's place (read without waiting)", Form::kSealed,
         [](auto& p) {
             ZRSTD::DeletePath(p);
             // Reading a pipe would wait for a writer forever, so the restore must refuse it
             // without blocking.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         kPassword, Expect::kDamaged},
        {"certificate name leaves the folder", Form::kSealed, reseal(editCert(1, "PRV", "../evil.prk")), kPassword,
         Expect::kDamaged},
        {"default-password string as a certificate password", Form::kSealed,
         reseal(editCert(0, "PSW", "ZRBACKUP_DefaultPassword")), kPassword, Expect::kDamaged},
        {"unknown private string", Form::kSealed, reseal(editCert(2, "PSW", "X$ANY-OTHER-STRING")), kPassword,
         Expect::kDamaged},
        {"unknown key slot", Form::kSealed, reseal(editKey(1, "PRVKEY", "SOME-OTHER-SLOT")), kPassword,
         Expect::kDamaged},
        {"key slots of two rows", Form::kSealed, reseal(editKey(0, "PRVKEY", ZRBK::kKeyPairs[1].prvSlot)), kPassword,
         Expect::kDamaged},
        {"RC4 form, wrong password", Form::kRc4, [](auto&) {}, "other", Expect::kInvalidPassword},
        {"RC4 form, SECRETS not a byte block", Form::kRc4,
         [](auto& p) { EditFile(p, [](auto& f) { f.Replace("SECRETS", std::string("text")); }); }, kPassword,
         Expect::kDamaged},
        {"RC4 form, CRC missing", Form::kRc4, [](auto& p) { EditFile(p, [](auto& f) { f.Delete("CRC"); }); },
         kPassword, Expect::kInvalidPassword},
        {"RC4 form, CRC not an integer", Form::kRc4,
         [](auto& p) { EditFile(p, [](auto& f) { f.Replace("CRC", std::string("0")); }); }, kPassword,
         Expect::kInvalidPassword},
        {"RC4 form, protected bytes damaged", Form::kRc4,
         [](auto& p) {
             // With a wrong CRC the RC4 form cannot tell damage from a wrong password, so this
             // reads as an invalid password.
             EditFile(p, [](auto& f) {
                 Binary b = f.GetBinary("SECRETS");
                 b[b.size() / 2] ^= 0x40;
                 f.Replace("SECRETS", b);
             });
         },
         kPassword, Expect::kInvalidPassword},
        {"RC4 form, truncated", Form::kRc4, [](auto& p) { EditBytes(p, [](Binary& b) { b.resize(b.size() * 2 / 3); }); },
         kPassword, Expect::kError},
        {"oldest form, wrong password", Form::kOldest, [](auto&) {}, "other", Expect::kInvalidPassword},
        {"oldest form, neither form's values", Form::kOldest, [](auto& p) { EditFile(p, [](auto& f) { f.Delete("SIGN"); }); },
         kPassword, Expect::kDamaged},
        {"oldest form, wrong SIGN", Form::kOldest,
         [](auto& p) {
             EditFile(p, [](auto& f) {
                 Binary b = f.GetBinary("SIGN");
                 b[0] ^= 0x01;
                 f.Replace("SIGN", b);
             });
         },
         kPassword, Expect::kInvalidPassword},
        {"oldest form, PSWD without terminator", Form::kOldest,
         [](auto& p) {
             EditFile(p, [](auto& f) {
                 Binary b = f.GetBinary("PSWD");
                 b.back() ^= 0x01;  // a stream cipher: flips the plain byte too
                 f.Replace("PSWD", b);
             });
         },
         kPassword, Expect::kInvalidPassword},
        {"oldest form, PSWD of odd length", Form::kOldest,
         [](auto& p) {
             EditFile(p, [](auto& f) {
                 Binary b = f.GetBinary("PSWD");
                 // Dropping one byte leaves an odd number of bytes, which cannot be UTF-16.
                 b.pop_back();
                 f.Replace("PSWD", b);
             });
         },
         kPassword, Expect::kInvalidPassword},
        {"oldest form, PSWD empty", Form::kOldest, [](auto& p) { EditFile(p, [](auto& f) { f.Replace("PSWD", Binary{}); }); },
         kPassword, Expect::kInvalidPassword},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZRSTD::DeletePath(CertInfo());
        // The oldest form comes from the tool, the others from a backup with the RC4 flag set or
        // cleared.
        if (c.form == Form::kOldest) {
            auto r = zrtest::Run(Installation::Zrsuite(), {"make-legacy-certinfo", "--root", source.Root(), "--password",
                                                           kPassword, "--out", CertInfo()});
            ASSERT_EQ(r.exitCode, 0) << r.output;
        } else {
            Backup(source, c.form == Form::kRc4);
        }
        c.damage(CertInfo());
        // Backup switched the process to the source, so the target is selected again before
        // restoring.
        target.Use();
        // Both passes must fail the same way and leave the target's digest exactly as it was
        // before any case ran.
        for (int mode : {ZRBK::kSecretsCheckOnly, ZRBK::kSecretsNormal}) {
            auto run = [&] { ProcessSecrets(reporter, Request(true, c.password), mode); };
            if (c.expect == Expect::kInvalidPassword)
                ExpectInvalidPassword(run);
            else if (c.expect == Expect::kDamaged)
                ExpectDamaged(run, CertInfo());
            else
                EXPECT_THROW(run(), ZRSTD::Error);
            EXPECT_EQ(target.Digest(), before);
        }
        // No case may have written outside the certificate folder, nor stored the default
        // password's string in the target.
        EXPECT_FALSE(ZRSTD::IfExists(escaped));
        EXPECT_THROW(ZRCMPWD::RetrievePrivateString("ZRBACKUP_DefaultPassword"), ZRSTD::Error);
    }
}

}  // namespace
