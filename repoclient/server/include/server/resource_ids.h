// Registry-script ids of the classes of the servers-and-repositories
// subsystem (the module's CMakeLists.txt maps each id to its .rgs file).
#pragma once

#define IDR_HVDATABASE 201
#define IDR_HVSERVER 202
#define IDR_HVERROROBJECT 203
#define IDR_HVCONNECTION 204
#define IDR_HVAPPLICATION 205
#define IDR_HVCATALOG 206
