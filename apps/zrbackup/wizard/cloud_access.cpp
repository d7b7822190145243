#include "wizard/cloud_access.h"

#include "std/error.h"

namespace ZRWIZ {
namespace {
constexpr const char* kNotAvailable = "Cloud storage is not available in this version.";
}  // namespace

void CheckCloudCredentials(const CloudCredentials&) { ZRSTD::ThrowGeneral(kNotAvailable); }

void CheckCloudRunSupported(const ZRBK::RunRequest& request) {
    if (request.IsCloudRun() || !request.wstrMigrationSource.empty()) ZRSTD::ThrowGeneral(kNotAvailable);
}

}  // namespace ZRWIZ
