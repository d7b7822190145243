// With tracing at its most detailed, a backup, a restore and a failed
// restore of the secrets leave no password, key or certificate in the trace.
#include <gtest/gtest.h>

#include <cstdlib>

#include "par/params.h"
#include "pwd/cert_file.h"
#include "pwd/local_protection.h"
#include "pwd/secret_store.h"
#include "request/run_request.h"
#include "secrets/secret_tables.h"
#include "secrets/secrets.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"
#include "support/run.h"

namespace {

using ZRPAR::Binary;

// Stops the trace however the test ends.
struct TraceScope {
    // Level 5 and the given file are set before StartTrace, so every later call in the scope is
    // traced; the destructor stops tracing even when an assertion ends the test early.
    explicit TraceScope(const std::string& file) {
        ZRSTD::TraceInfo info;
        info.level = 5;
        info.file = file;
        ZRSTD::StartTrace(info, "zr_secrets_tests");
    }
    ~TraceScope() { ZRSTD::StopTrace(); }
};

bool Contains(const std::string& haystack, const std::string& needle) {
    // An empty needle counts as absent, because find of an empty string matches at position 0 and
    // an empty secret would otherwise fail every check.
    return !needle.empty() && haystack.find(needle) != std::string::npos;
}

TEST(SecretsTrace, NoSecretReachesTheTrace) {
    // root is backed up, other receives the restore, and backup holds both the backup and the
    // trace file.
    zrtest::TempDir root, backup, other;
    auto init = [](const std::string& dir) {
        auto r = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"), {"init", "--root", dir});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    };
    init(root.Path());
    init(other.Path());
    ::setenv("ZRSUITE_ROOT", root.Path().c_str(), 1);

    const std::string password = "Tr4ce-Secret-Pa55";
    // Every secret value, raw and as upper- and lower-case hex.
    std::vector<std::string> secrets = {password};
    auto add = [&](const Binary& bytes) {
        // Only the first 24 bytes are kept: a 32-byte key yields a 24-byte raw needle, its Hex
        // text and a lower-cased copy of that text.
        secrets.emplace_back(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 24));
        std::string hex = ZRCMPWD::Hex(std::span(bytes.data(), std::min<size_t>(bytes.size(), 24)));
        secrets.push_back(hex);
        for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        secrets.push_back(hex);
    };
    for (const auto& row : ZRBK::kKeyPairs) {
        add(ZRCMPWD::GetData(row.pubSlot));
        add(ZRCMPWD::GetData(row.prvSlot));
    }
    for (const auto& row : ZRBK::kCertRows) {
        std::string cer = ZRSTD::JoinPath(ZRBK::CertFolder(), row.certFile);
        // A certificate without its file is skipped; for the others, bytes 28 to 60 of the PEM and
        // the certificate's password are searched for.
        if (!ZRSTD::IfExists(cer)) continue;
        Binary pem = ZRCMPWD::Cert_FromFile(cer);
        secrets.emplace_back(pem.begin() + 28, pem.begin() + 60);  // a line of the body
        secrets.push_back(ZRCMPWD::RetrievePrivateString(row.passwordString));
    }

    std::string traceFile = backup / "trace.log";
    {
        // The scope closes before the trace file is read, so tracing has stopped by then.
        TraceScope trace(traceFile);
        ZRBK::BackupPlace place;
        place.folder = backup.Path();
        ZRBK::RunSecret secret;
        secret.password.assign(password.data(), password.size());
        const ZRBK::SecretsOptions options;
        ZRBK::Reporter reporter;
        ZRBK::ProcessSecrets(reporter, place, secret, options, ZRBK::kSecretsNormal);

        ::setenv("ZRSUITE_ROOT", other.Path().c_str(), 1);
        place.restore = true;
        ZRBK::ProcessSecrets(reporter, place, secret, options, ZRBK::kSecretsCheckOnly);
        ZRBK::ProcessSecrets(reporter, place, secret, options, ZRBK::kSecretsNormal);

        // A wrong password must make the check-only restore throw; the error is reported through
        // SayFailure2 while tracing is still on, and its full description is checked too.
        secret.password.assign("wrong " + password);
        try {
            ZRBK::ProcessSecrets(reporter, place, secret, options, ZRBK::kSecretsCheckOnly);
            ADD_FAILURE() << "no error";
        } catch (const ZRSTD::Error& e) {
            ZRSTD::SayFailure2(1, e, "ZRBACKUP", "test");
            for (const auto& s : secrets) EXPECT_FALSE(Contains(ZRSTD::MakeUpFullErrorDescription(e), s));
        }
    }

    Binary raw = ZRSTD::ReadFile(traceFile);
    std::string text(raw.begin(), raw.end());
    // These markers show that the restore was traced, so an empty or unrelated trace cannot pass
    // the secret checks.
    ASSERT_TRUE(Contains(text, "RestoreSecrets_Cert")) << "the trace must hold the restore's lines";
    ASSERT_TRUE(Contains(text, "GetKeyVal"));
    for (const auto& s : secrets) EXPECT_FALSE(Contains(text, s)) << "a secret value is in the trace";
}

}  // namespace
