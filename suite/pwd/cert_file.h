// The suite's certificate-file reader.
#pragma once

#include <string>

#include "pwd/local_protection.h"

namespace ZRCMPWD {

// The bytes of a certificate or private-key file; a missing or unreadable
// file raises the system error 1181 naming it.
ZRCMPWD::Bytes Cert_FromFile(const std::string& path);

}  // namespace ZRCMPWD
