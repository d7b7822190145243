// The settings sections a backup carries, as built-in tables: kind 0 from
// the server's settings storage, kind 1 from the private storage of "1093",
// kind 2 from that of "1103".
#pragma once

#include <span>

#include "metadata/bkp_metadata.h"

namespace ZRBK {

std::span<const ZRBK::SectionEntry> ServerStorageSections();  // 21 rows
std::span<const ZRBK::SectionEntry> AdmPrivSections();        // 4 rows
std::span<const ZRBK::SectionEntry> NagPrivSections();        // 5 rows

}  // namespace ZRBK
