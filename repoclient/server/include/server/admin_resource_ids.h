// Registry-script ids of the administration and settings classes (the
// room's CMakeLists.txt maps each id to its .rgs file).
#pragma once

#define IDR_HVDATABASEOPTIONS 241
#define IDR_HVINDEXCONFIGURATION 242
#define IDR_HVINDEXFLAG 243
#define IDR_HVINDEXSTATUS 244
#define IDR_HVSTOPWORDCONFIGURATION 245
#define IDR_HVSQLDATABASE 246
#define IDR_HVSERVERADMINCOLLECTION 247
