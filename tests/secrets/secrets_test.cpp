// Secrets in a backup: "certinfo.dat" written from a provisioned
// installation and restored into another one, the older form, and the
// damaged files and wrong passwords that must stop a restore before it
// writes anything.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>

#include "par/serialize.h"
#include "pwd/cert_file.h"
#include "pwd/local_protection.h"
#include "pwd/secret_store.h"
#include "request/run_request.h"
#include "secrets/password_protection.h"
#include "secrets/secret_tables.h"
#include "secrets/secrets.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "support/run.h"

namespace {

using ZRPAR::Binary;

const std::string kPassword = "B\xC3\xA4" "ckup-pass 1";

// An installation made by "zrsuite init".
class Installation {
public:
    explicit Installation(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"init", "--root", m_dir.Path()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = zrtest::Run(Zrsuite(), args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    static std::string Zrsuite() { return zrtest::BinaryPath("tools/zrsuite/zrsuite"); }
    const std::string& Root() const { return m_dir.Path(); }
    void Use() const { ::setenv("ZRSUITE_ROOT", Root().c_str(), 1); }
    // The secrets part of "zrsuite digest", line by line.
    std::string Digest() const {
        auto r = zrtest::Run(Zrsuite(), {"digest", "--root", Root(), "--part", "secrets", "--verbose"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }
    // Removes every secret: the state of a freshly set up server.
    void Wipe() const {
        ZRSTD::DeletePath(ZRSTD::JoinPath(Root(), "etc/secrets.sqlite"));
        ZRSTD::DeletePath(ZRSTD::JoinPath(Root(), "etc/machine.key"));
        ZRSTD::DeletePath(ZRSTD::JoinPath(Root(), "data/cert"));
    }

private:
    zrtest::TempDir m_dir;
};

class Secrets : public ::testing::Test {
protected:
    ZRBK::RunRequest Request(bool restore, const std::string& password = kPassword) const {
        ZRBK::RunRequest request;
        request.bRestore = restore;
        request.wstrBackupPath = backup.Path();
        request.wstrSaveCertPswd.assign(password.data(), password.size());
        return request;
    }
    void Backup(const Installation& from) {
        from.Use();
        ZRBK::ProcessSecrets(Request(false), ZRBK::kSecretsNormal);
    }
    // A restore as the flow runs it: the check-only pass, then the writing one.
    void Restore(const Installation& into, ZRBK::RunRequest request) {
        into.Use();
        ZRBK::ProcessSecrets(request, ZRBK::kSecretsCheckOnly);
        ZRBK::ProcessSecrets(request, ZRBK::kSecretsNormal);
    }
    std::string CertInfo() const { return backup / "certinfo.dat"; }

    zrtest::TempDir backup;
};

void ExpectInvalidPassword(const std::function<void()>& run) {
    try {
        run();
        ADD_FAILURE() << "no error";
    } catch (const ZRERR::Error& e) {
        ASSERT_TRUE(e.Loc().has_value()) << ZRERR::MakeUpFullErrorDescription(e);
        EXPECT_EQ(e.Loc()->module, "ZRBCKP");
        EXPECT_EQ(e.Loc()->code, 1);
    }
}

// The digest lines of one table row's names.
std::string Line(const std::string& digest, const std::string& name) {
    auto pos = digest.find(" " + name + " ");
    if (pos == std::string::npos) return {};
    auto end = digest.find('\n', pos);
    return digest.substr(pos, end - pos);
}

TEST_F(Secrets, RoundTripIntoAnotherOrAWipedInstallation) {
    for (bool wipe : {false, true}) {
        SCOPED_TRACE(wipe ? "wiped" : "another installation");
        Installation source;
        std::string expected = source.Digest();
        Backup(source);

        struct stat st {};
        ASSERT_EQ(::stat(CertInfo().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        Installation target;
        if (wipe) target.Wipe();
        ASSERT_NE(target.Digest(), expected);
        Restore(target, Request(true));
        EXPECT_EQ(target.Digest(), expected);
        ZRSTD::DeletePath(CertInfo());
    }
}

TEST_F(Secrets, FileHoldsTheTreeProtectedWithItsCrc) {
    Installation source;
    Backup(source);
    auto file = ZRPAR::DeserializeFromFile(CertInfo());
    const Binary& sealed = file->GetBinary("SECRETS");
    Binary plain = ZRBK::ProtectBlock(sealed, kPassword);
    EXPECT_EQ(static_cast<std::uint32_t>(file->GetInt("CRC")),
              static_cast<std::uint32_t>(crc32(0, plain.data(), static_cast<uInt>(plain.size()))));
    auto tree = ZRPAR::DeserializeFromMemory(plain);

    const auto& keys = tree->GetArray("KEYS");
    ASSERT_EQ(keys.size(), 4u);
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto& pub = keys[i].AsParams()->GetParams("PUBKEY");
        EXPECT_EQ(pub->GetString("NAME"), ZRBK::kKeyPairs[i].pubSlot);
        EXPECT_EQ(pub->GetBinary("DATA"), ZRCMPWD::GetData(ZRBK::kKeyPairs[i].pubSlot));
        EXPECT_EQ(keys[i].AsParams()->GetParams("PRVKEY")->GetString("NAME"), ZRBK::kKeyPairs[i].prvSlot);
    }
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
            EXPECT_EQ(entry.GetParams("PSW")->GetString("DATA"), ZRWAT::RetrievePrivateString(row.passwordString));
            // The file itself must not show the certificate in the clear.
            Binary cer = ZRTRAP::Cert_FromFile(ZRSTD::JoinPath(ZRBK::CertFolder(), row.certFile));
            Binary raw = ZRSTD::ReadFile(CertInfo());
            EXPECT_EQ(std::search(raw.begin(), raw.end(), cer.begin() + 30, cer.begin() + 90), raw.end());
        }
    }
}

TEST_F(Secrets, OptionalPairMayBeMissingRequiredOnesMayNot) {
    Installation source({"--no-optional-pair"});
    std::string expected = source.Digest();
    Backup(source);
    auto tree = ZRPAR::DeserializeFromMemory(
        ZRBK::ProtectBlock(ZRPAR::DeserializeFromFile(CertInfo())->GetBinary("SECRETS"), kPassword));
    EXPECT_EQ(tree->GetArray("KEYS").size(), 3u);
    Installation target;
    target.Wipe();
    Restore(target, Request(true));
    EXPECT_EQ(target.Digest(), expected);

    // Without a required slot the backup stops and writes no file.
    ZRSTD::DeletePath(CertInfo());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((source.Root() + "/etc/secrets.sqlite").c_str(), &db), SQLITE_OK);
    std::string sql = std::string("DELETE FROM protected_data WHERE name = '") + ZRBK::kKeyPairs[1].prvSlot + "'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        Backup(source);
        ADD_FAILURE() << "no error";
    } catch (const ZRERR::Error& e) {
        EXPECT_EQ(e.Code(), ZRSTD::kErrorNotFound);
        EXPECT_EQ(e.Params().at(0), ZRBK::kKeyPairs[1].prvSlot);
    }
    EXPECT_FALSE(ZRSTD::IfExists(CertInfo()));
}

TEST_F(Secrets, CertificateOnlyRestoreLeavesTheKeySlots) {
    Installation source;
    std::string from = source.Digest();
    Backup(source);
    Installation target;
    std::string before = target.Digest();
    auto request = Request(true);
    request.bCertOnly = true;
    Restore(target, request);
    std::string after = target.Digest();
    for (const auto& row : ZRBK::kKeyPairs) EXPECT_EQ(Line(after, row.prvSlot), Line(before, row.prvSlot));
    for (const auto& row : ZRBK::kCertRows) {
        EXPECT_EQ(Line(after, row.keyFile), Line(from, row.keyFile));
        EXPECT_EQ(Line(after, row.passwordString), Line(from, row.passwordString));
    }
}

// ---- Bad files and wrong passwords: nothing may change ----

// Rewrites the current form with the tree changed by `edit`, sealed again
// with the right password and CRC, as a hostile but well-formed file.
void Reseal(const std::string& path, const std::function<void(ZRPAR::Params&)>& edit) {
    auto file = ZRPAR::DeserializeFromFile(path);
    auto tree = ZRPAR::DeserializeFromMemory(ZRBK::ProtectBlock(file->GetBinary("SECRETS"), kPassword));
    edit(*tree);
    Binary plain = ZRPAR::SerializeToMemory(*tree);
    file->Replace("SECRETS", ZRBK::ProtectBlock(plain, kPassword));
    file->Replace("CRC", static_cast<std::int32_t>(crc32(0, plain.data(), static_cast<uInt>(plain.size()))));
    ZRPAR::SerializeToFile(path, *file, 0600);
}

void EditFile(const std::string& path, const std::function<void(ZRPAR::Params&)>& edit) {
    auto file = ZRPAR::DeserializeFromFile(path);
    edit(*file);
    ZRPAR::SerializeToFile(path, *file, 0600);
}

enum class Expect { kInvalidPassword, kError };

struct BadCase {
    const char* name;
    bool legacy;  // start from an older-form file
    std::function<void(const std::string& path)> damage;
    std::string password;
    Expect expect;
};

TEST_F(Secrets, WrongPasswordsAndDamagedFilesStopBeforeAnythingIsWritten) {
    Installation source;
    Installation target;
    const std::string before = target.Digest();
    const std::string escaped = target.Root() + "/data/evil.prk";

    const BadCase cases[] = {
        {"wrong password", false, [](auto&) {}, "other", Expect::kInvalidPassword},
        {"password differs in case", false, [](auto&) {}, "b\xC3\xA4" "ckup-pass 1", Expect::kInvalidPassword},
        {"SECRETS missing", false, [](auto& p) { EditFile(p, [](auto& f) { f.Delete("SECRETS"); }); }, kPassword,
         Expect::kError},
        {"SECRETS not a byte block", false,
         [](auto& p) { EditFile(p, [](auto& f) { f.Replace("SECRETS", std::string("text")); }); }, kPassword,
         Expect::kError},
        {"CRC missing", false, [](auto& p) { EditFile(p, [](auto& f) { f.Delete("CRC"); }); }, kPassword,
         Expect::kInvalidPassword},
        {"CRC not an integer", false,
         [](auto& p) { EditFile(p, [](auto& f) { f.Replace("CRC", std::string("0")); }); }, kPassword,
         Expect::kInvalidPassword},
        {"protected bytes damaged", false,
         [](auto& p) {
             EditFile(p, [](auto& f) {
                 Binary b = f.GetBinary("SECRETS");
                 b[b.size() / 2] ^= 0x40;
                 f.Replace("SECRETS", b);
             });
         },
         kPassword, Expect::kInvalidPassword},
        {"truncated file", false,
         [](auto& p) {
             Binary raw = ZRSTD::ReadFile(p);
             raw.resize(raw.size() * 2 / 3);
             ZRSTD::WriteFileAtomically(p, raw, 0600);
         },
         kPassword, Expect::kError},
        {"file missing", false, [](auto& p) { ZRSTD::DeletePath(p); }, kPassword, Expect::kError},
        {"certificate name leaves the folder", false,
         [](auto& p) {
             Reseal(p, [](auto& tree) {
                 auto certs = tree.GetArray("CERT");
                 certs[1].AsParams()->GetParams("PRV")->Replace("NAME", std::string("../evil.prk"));
                 tree.Replace("CERT", certs);
             });
         },
         kPassword, Expect::kError},
        {"older form, wrong password", true, [](auto&) {}, "other", Expect::kInvalidPassword},
        {"older form, wrong SIGN", true,
         [](auto& p) {
             EditFile(p, [](auto& f) {
                 Binary b = f.GetBinary("SIGN");
                 b[0] ^= 0x01;
                 f.Replace("SIGN", b);
             });
         },
         kPassword, Expect::kInvalidPassword},
        {"older form, PSWD without terminator", true,
         [](auto& p) {
             EditFile(p, [](auto& f) {
                 Binary b = f.GetBinary("PSWD");
                 b.back() ^= 0x01;  // a stream cipher: flips the plain byte too
                 f.Replace("PSWD", b);
             });
         },
         kPassword, Expect::kInvalidPassword},
        {"older form, PSWD of odd length", true,
         [](auto& p) {
             EditFile(p, [](auto& f) {
                 Binary b = f.GetBinary("PSWD");
                 b.pop_back();
                 f.Replace("PSWD", b);
             });
         },
         kPassword, Expect::kInvalidPassword},
        {"older form, PSWD empty", true, [](auto& p) { EditFile(p, [](auto& f) { f.Replace("PSWD", Binary{}); }); },
         kPassword, Expect::kInvalidPassword},
        {"older form, p2 missing", true, [](auto& p) { EditFile(p, [](auto& f) { f.Delete("p2"); }); }, kPassword,
         Expect::kError},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZRSTD::DeletePath(CertInfo());
        if (c.legacy) {
            auto r = zrtest::Run(Installation::Zrsuite(), {"make-legacy-certinfo", "--root", source.Root(), "--password",
                                                           kPassword, "--out", CertInfo()});
            ASSERT_EQ(r.exitCode, 0) << r.output;
        } else {
            Backup(source);
        }
        source.Use();
        c.damage(CertInfo());
        target.Use();
        for (int mode : {ZRBK::kSecretsCheckOnly, ZRBK::kSecretsNormal}) {
            auto run = [&] { ZRBK::ProcessSecrets(Request(true, c.password), mode); };
            if (c.expect == Expect::kInvalidPassword)
                ExpectInvalidPassword(run);
            else
                EXPECT_THROW(run(), ZRERR::Error);
            EXPECT_EQ(target.Digest(), before);
        }
        EXPECT_FALSE(ZRSTD::IfExists(escaped));
    }
}

// ---- The older form ----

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
        auto r = zrtest::Run(Installation::Zrsuite(), {"make-legacy-certinfo", "--root", source.Root(), "--password",
                                                       kPassword, "--out", CertInfo()});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        if (c.dropMobilePassword) EditFile(CertInfo(), [](auto& f) { f.Delete("PSWDMBL"); });

        Installation target;
        const std::string before = target.Digest();
        auto request = Request(true);
        request.bCertOnly = c.certOnly;
        Restore(target, request);
        const std::string after = target.Digest();

        const auto& main = ZRBK::kMainCert;
        const auto& mobile = ZRBK::kMobileCert;
        for (const char* name : {main.certFile, main.keyFile, main.passwordString})
            EXPECT_EQ(Line(after, name), Line(from, name)) << name;
        for (const char* name : {mobile.certFile, mobile.keyFile, mobile.passwordString})
            EXPECT_EQ(Line(after, name), Line(c.dropMobilePassword ? before : from, name)) << name;
        for (const char* name : {ZRBK::kMainKeyPair.pubSlot, ZRBK::kMainKeyPair.prvSlot})
            EXPECT_EQ(Line(after, name), Line(c.certOnly ? before : from, name)) << name;
        // Everything else stays as it was.
        for (const char* name : {ZRBK::kKeyPairs[1].prvSlot, ZRBK::kCertRows[1].keyFile, ZRBK::kCertRows[4].passwordString})
            EXPECT_EQ(Line(after, name), Line(before, name)) << name;
    }
}

}  // namespace
