// Installs this room's factories in the repository object and in the
// folder and document classes (server/metadata_hooks.h,
// entries/template_hooks.h).  The module does it when it loads; a program
// that links the room without the module calls it itself.  Idempotent.
#pragma once

namespace repoclient {

void InstallMetadataFactories();

}  // namespace repoclient
