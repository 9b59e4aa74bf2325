// Registry-script ids of the classes of the entries subsystem (the
// subsystem's CMakeLists.txt maps each id to its .rgs file).
#pragma once

#define IDR_HVLOCK 301
#define IDR_HVFOLDER 302
#define IDR_HVDOCUMENT 303
#define IDR_HVSHORTCUT 304
#define IDR_HVFOLDERSTATS 305
