// The logging wrapper: one trace line per operation of the store beneath
// (module "ZRCLOUD", level 4) with the key, the size, the time taken and how
// it ended. Keys and sizes only: a secret never reaches these lines.
#pragma once

#include <memory>
#include <string>

#include "cloud/object_store.h"

namespace ZRCLOUD {

std::unique_ptr<ObjectStore> CreateLoggingStore(std::unique_ptr<ObjectStore> inner, std::string name);

}  // namespace ZRCLOUD
