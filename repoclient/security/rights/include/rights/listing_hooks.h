// The rights objects of a listing's rows (listing/entry_list.h: its
// hooks): installed when this room's code is loaded whole, as the module
// loads it; a program that links the room plainly calls this itself.
#pragma once

namespace repoclient {

void InstallListingRights();

}  // namespace repoclient
