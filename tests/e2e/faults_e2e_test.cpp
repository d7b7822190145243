// Faults injected through the file and process seam into a whole run, in
// this process, on the real installation: a run that meets one failing
// operation reports it with the right code and leaves nothing behind.
#include <gtest/gtest.h>

#include "common/messages.h"
#include "common/result_code.h"
#include "driver/process.h"
#include "e2e/e2e_installation.h"
#include "std/error.h"
#include "std/io_seam.h"
#include "std/paths.h"

namespace {

namespace fs = std::filesystem;
using zrtest::kPassword;

class FaultsE2E : public zrtest::DatabaseE2E {
protected:
    void SetUp() override {
        DatabaseE2E::SetUp();
        if (NotReady()) return;
        ZRERR::InitModuleLocalizationDefaults(ZRBCKP::kModule, ZRBCKP::AllTexts());
        PlaceToolsBesideThisProgram();
        ZRBK_SetResultCode(0);
    }
    void TearDown() override {
        ZRSTD::SetIoFaultInjector(nullptr);
        DatabaseE2E::TearDown();
    }

    // Fails the `nth` operation of kind `op` below `under` with `err`.
    static void FailNth(ZRSTD::IoOp op, int nth, int err, const std::string& under) {
        auto count = std::make_shared<int>(0);
        ZRSTD::SetIoFaultInjector([=](ZRSTD::IoOp seen, const std::string& path) {
            if (seen != op || path.rfind(under, 0) != 0) return 0;
            return ++*count == nth ? err : 0;
        });
    }
};

TEST_F(FaultsE2E, ABackupThatMeetsAFullDiskReportsCode12AndLeavesNothing) {
    const std::string result = m_work / "result.ini";
    struct Case {
        const char* what;
        ZRSTD::IoOp op;
        int nth;
        int err;
        std::string code;
    } cases[] = {
        {"the 20th file of the data folders", ZRSTD::IoOp::kCopy, 20, ENOSPC, "code=12"},
        {"the server-info file", ZRSTD::IoOp::kSync, 2, ENOSPC, "code=12"},
        {"the manifest", ZRSTD::IoOp::kRename, 3, EIO, "code=-536412155"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZRBK_SetResultCode(0);
        ZRBK::RunRequest request;
        request.wstrBackupPath = m_backups;
        request.bUseTs = true;
        request.wstrSaveCertPswd = kPassword.c_str();
        request.wstrResultFile = result;
        FailNth(c.op, c.nth, c.err, m_backups);
        EXPECT_THROW(ZRBK::Process(request), ZRERR::Error);
        ZRSTD::SetIoFaultInjector(nullptr);
        EXPECT_NE(ReadText(result).find(c.code + "\r\n"), std::string::npos) << ReadText(result);
        EXPECT_TRUE(!fs::exists(m_backups) || fs::is_empty(m_backups)) << "a failed backup left a folder";
        EXPECT_TRUE(ServerRunning());
    }
}

}  // namespace
