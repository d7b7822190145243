// The suite's secret stores in <root>/etc/secrets.sqlite: the protected data
// store (key-pair slots, by slot name) and the private strings (certificate
// passwords, by string name). Values are sealed with local protection before
// they reach the file, so the file never holds a secret in the clear.
#pragma once

#include <span>
#include <string>

#include "pwd/local_protection.h"

namespace ZRCMPWD {

// The content of a slot; a missing slot raises ZRSTD 1182 naming it.
// Release the result with Free.
Bytes GetData(const std::string& slot);
// Puts or replaces the content of a slot.
void PutData(const std::string& slot, std::span<const std::uint8_t> data);

// A private string; a missing one raises ZRSTD 1182 naming it.
std::string RetrievePrivateString(const std::string& name);
// Puts or replaces a private string.
void StorePrivateString(const std::string& name, const std::string& value);

}  // namespace ZRCMPWD
