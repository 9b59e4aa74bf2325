// Gives the repository and connection objects the makers of the users,
// groups and lists they hand out (server/database.h: TrusteeHooks).  Runs
// when this code is loaded; a program that links the room without the
// module calls it itself.
#pragma once

namespace repoclient {
void InstallTrusteeHooks();
}  // namespace repoclient
