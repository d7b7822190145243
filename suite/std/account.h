#pragma once

namespace ZRSTD {
// True for root (effective uid 0) and for members of the group "zradmins".
bool IfUsingAdministrativeAccount();
}
