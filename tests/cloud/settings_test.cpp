// The cloud settings of an installation: defaults, overrides from the
// registry stand-in, and unusable values refused.
#include <gtest/gtest.h>

#include "cloud/cloud_error.h"
#include "cloud/cloud_settings.h"
#include "prss/storage.h"
#include "std/paths.h"
#include "support/run.h"

namespace {

// SetUp exports each test's own temporary root as ZRSUITE_ROOT, overwriting any value already in
// the environment.
class CloudSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("ZRSUITE_ROOT", m_root.Path().c_str(), 1); }
    // Replace is used here, so after the first pass of the refusal loop only the current bad value
    // should remain stored, and each case is tested alone.
    void Store(const ZRPAR::Params& values) {
        ZRSTD::CreateDirectories(m_root / "etc");
        ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
            ->Replace("1093", "1.0.0.0", "CloudStorage", values);
    }
    zrtest::TempDir m_root;
};

TEST_F(CloudSettingsTest, DefaultsAreThePublicServices) {
    auto s = ZRCLOUD::LoadCloudSettings();
    // An empty endpoint is the default for S3 and Azure alike.
    EXPECT_EQ(s.s3.endpoint, "");
    EXPECT_EQ(s.s3.region, "us-east-1");
    EXPECT_FALSE(s.s3.pathStyle);
    // The part size is held in bytes: 16u << 20 is 16 MiB, the default.
    EXPECT_EQ(s.s3.partSize, 16u << 20);
    EXPECT_EQ(s.azure.endpoint, "");
    EXPECT_EQ(s.retry.attempts, 5);
}

TEST_F(CloudSettingsTest, OverridesComeFromTheRegistry) {
    ZRPAR::Params values;
    values.Replace("S3Endpoint", "http://127.0.0.1:4568");
    values.Replace("S3Region", "eu-central-1");
    values.Replace("S3AddressingStyle", "path");
    values.Replace("S3PartSizeMB", std::int32_t(64));
    values.Replace("AzureEndpoint", "http://127.0.0.1:10000/devaccount");
    values.Replace("RetryAttempts", std::int32_t(2));
    Store(values);
    auto s = ZRCLOUD::LoadCloudSettings();
    EXPECT_EQ(s.s3.endpoint, "http://127.0.0.1:4568");
    EXPECT_EQ(s.s3.region, "eu-central-1");
    EXPECT_TRUE(s.s3.pathStyle);
    // S3PartSizeMB is given in megabytes, so 64 becomes 64 << 20 = 67108864 bytes.
    EXPECT_EQ(s.s3.partSize, 64u << 20);
    EXPECT_EQ(s.azure.endpoint, "http://127.0.0.1:10000/devaccount");
    EXPECT_EQ(s.retry.attempts, 2);
}

TEST_F(CloudSettingsTest, UnusableValuesAreRefused) {
    const std::pair<const char*, ZRPAR::Value> bad[] = {
        {"S3Endpoint", "ftp://host"}, {"S3AddressingStyle", "sideways"}, {"S3PartSizeMB", std::int32_t(1)},
        {"AzureBlockSizeMB", std::int32_t(5000)}, {"RetryAttempts", std::int32_t(0)}, {"S3Region", ""}};
    // Each entry stores one setting, and loading must then throw a ZRSTD::Error with the code
    // kErrorSettings.
    for (const auto& [name, value] : bad) {
        // Names the setting in any failure from this pass.
        SCOPED_TRACE(name);
        ZRPAR::Params values;
        values.Replace(name, value);
        Store(values);
        try {
            ZRCLOUD::LoadCloudSettings();
            // ADD_FAILURE rather than FAIL, so the remaining entries still run after one is
            // wrongly accepted.
            ADD_FAILURE() << "accepted";
        } catch (const ZRSTD::Error& err) {
            EXPECT_EQ(err.Code(), ZRCLOUD::kErrorSettings) << err.what();
        }
    }
}

}  // namespace
