// The satellite resource library of the user's language: the module's
// path with the three-letter code and ".DLL" in place of its extension
// (pagemill.so with FRA gives pagemillFRA.DLL), chosen by the client
// profile's "Language" (its first three characters), else by the user's
// UI language.  A library that loads becomes the resource instance.
//
// Thread safety: runs once, when the library is attached.
#pragma once

#include <string>

#include "wintypes.h"

namespace pagemill {

// The code for a UI language id, empty when it has no satellite.
std::wstring SatelliteCodeFor(LANGID language);
// The satellite's path for a module path and code.
std::wstring SatellitePath(const std::wstring& modulePath, const std::wstring& code);
void LoadSatelliteResources(HMODULE self);

}  // namespace pagemill
