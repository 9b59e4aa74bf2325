// Registry-script ids of the classes of the listing subsystem (the
// subsystem's CMakeLists.txt maps each id to its .rgs file).
#pragma once

#define IDR_HVENTRYLISTINGPARAMS 601
#define IDR_HVSEARCHLISTINGPARAMS 602
#define IDR_HVSINGLELISTINGPARAMS 603
#define IDR_HVENTRYLISTING 604
#define IDR_HVSINGLEENTRYLISTING 605
