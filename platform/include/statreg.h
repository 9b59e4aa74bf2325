// The registrar: runs a registry script (.rgs text) to register or
// unregister a class, as ATL modules do in DllRegisterServer and
// DllUnregisterServer.
//
// The script language (the subset the system's scripts use):
//   script   := { root '{' keys '}' }
//   root     := HKCR | HKCU | HKLM | HKEY_CLASSES_ROOT | HKEY_CURRENT_USER | HKEY_LOCAL_MACHINE
//   keys     := { [ForceRemove | NoRemove | Delete] name [ '=' value ] [ '{' keys '}' ]
//               | val name '=' value }
//   value    := s 'text' | d 'number' | b 'hex bytes'
//   name     := a bare word ({guid}, dotted names) or a 'quoted' text
// Quoted texts double a quote to hold one ('it''s').  %NAME% is replaced
// by the value given for NAME (%MODULE% by the module path); %% is a %.
// Registering creates keys and sets values; ForceRemove first deletes the
// key with everything under it; Delete deletes the key.  Unregistering
// deletes every key the script names with all below it, except NoRemove
// keys, which stay (their children and values are processed); values
// named by `val` are deleted.
//
// Thread safety: any thread; the registry serialises writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wintypes.h"

namespace hv::atl {

using Replacements = std::vector<std::pair<std::wstring, std::wstring>>;

// Runs `script`; S_OK, or DISP_E_EXCEPTION for a script that does not
// parse (nothing is written then: the whole script is parsed first), or
// HRESULT_FROM_WIN32 of a failed registry call (what was done before
// stays).  Unregistering a key that does not exist is no failure.
HRESULT RunRegistryScript(const wchar_t* script, const Replacements& replacements, bool do_register);

}  // namespace hv::atl
