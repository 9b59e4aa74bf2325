// Small registry helpers of the stand-ins: reading and writing one value,
// removing a key with its subkeys.
#pragma once

#include <string>

#include "winreg.h"

namespace officedocs {

bool ReadString(HKEY root, const std::wstring& key, const wchar_t* name, std::wstring* out);
bool ReadDword(HKEY root, const std::wstring& key, const wchar_t* name, DWORD* out);
// Creates the key when needed; a null name sets the default value.
bool WriteString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value);
void RemoveTree(HKEY root, const std::wstring& key);

// The module's own file (the library or program the caller is in).
std::wstring OwnModulePath(const void* addressInModule);

}  // namespace officedocs
