#include "pwd/cert_file.h"

#include "std/file.h"

namespace ZRCMPWD {

ZRCMPWD::Bytes Cert_FromFile(const std::string& path) { return ZRSTD::ReadFile(path); }

}  // namespace ZRCMPWD
