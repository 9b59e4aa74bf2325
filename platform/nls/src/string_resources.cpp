// String tables: LoadStringW/A and the RT_STRING view of them.
#include <algorithm>
#include <cstring>
#include <string>

#include "winbase.h"
#include "resource_registry.h"
#include "winerror.h"
#include "winnls.h"
#include "winresource.h"

namespace {
using hv::ResourceStringBlock;
using hv::ResourceTables;

// Finds strings in the resource tables of a module and hands them out, either copied into a
// caller's buffer or as resource handles. LoadStringW and LoadStringA go through FindString, which
// turns an id into a block and a slot, lets SelectBlock choose the language and lets Entry walk to
// the slot. The FindResource functions call SelectBlock directly and return the chosen block's own
// address as the HRSRC, which LoadResource and SizeofResource cast back. Handles therefore point
// into the tables and own nothing.
const ResourceStringBlock* FindExact(const std::vector<const ResourceTables*>& tables, WORD block, LANGID lang) {
  for (const ResourceTables* t : tables)
    for (size_t i = 0; i < t->blockCount; ++i)
      if (t->blocks[i].block == block && t->blocks[i].language == lang) return &t->blocks[i];
  return nullptr;
}

// The block in the language chosen for `requested`; null with the error.
const ResourceStringBlock* SelectBlock(HMODULE module, WORD block, LANGID requested, DWORD& error) {
  std::vector<const ResourceTables*> tables = hv::nls::TablesOf(module);
  const ResourceStringBlock* any = nullptr;
  // Tells a module without string blocks apart from one that merely lacks this block, because the
  // two report different errors.
  bool hasStrings = false;
  for (const ResourceTables* t : tables)
    for (size_t i = 0; i < t->blockCount; ++i) {
      hasStrings = true;
      const ResourceStringBlock& b = t->blocks[i];
      // Keeps the lowest language id among the blocks with this number, so the fallback does not
      // depend on table order.
      if (b.block == block && (!any || b.language < any->language)) any = &b;
    }
  if (!hasStrings) {
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
  }
  if (!any) {
    error = ERROR_RESOURCE_NAME_NOT_FOUND;
    return nullptr;
  }
  // Language outranks table order: each candidate is searched in all tables before the next one is
  // tried.
  for (LANGID lang : hv::nls::LanguageCandidates(requested))
    if (const ResourceStringBlock* b = FindExact(tables, block, lang)) return b;
  // A neutral request accepts any language; a request for a specific one fails instead.
  if (requested == LANG_NEUTRAL) return any;
  error = ERROR_RESOURCE_LANG_NOT_FOUND;
  return nullptr;
}

// Entry `index` of a block: its text and length; false when the block is
// shorter than its entries claim (never for compiled tables).
bool Entry(const ResourceStringBlock& b, UINT index, const wchar_t*& text, UINT& length) {
  // Entries are a length unit followed by that many characters. With lengths 3 and 0 in front,
  // entry 2 starts at 4 + 1 = 5.
  UINT at = 0;
  for (UINT i = 0; i < index; ++i) {
    if (at >= b.units) return false;
    at += 1 + static_cast<UINT>(b.data[at]);
  }
  // The first test must come first: it keeps the read in bounds and the subtraction from wrapping.
  if (at >= b.units || static_cast<UINT>(b.data[at]) > b.units - at - 1) return false;
  length = static_cast<UINT>(b.data[at]);
  text = b.data + at + 1;
  return true;
}

// The text of string `id` as the system chooses its language; false with
// the last error set when there is none.
bool FindString(HINSTANCE module, UINT id, const wchar_t*& text, UINT& length) {
  DWORD error = ERROR_RESOURCE_NAME_NOT_FOUND;
  const ResourceStringBlock* b =
      id <= 0xFFFF ? SelectBlock(module, static_cast<WORD>(id / 16 + 1), LANG_NEUTRAL, error) : nullptr;
  // An unused slot has length 0, so an empty string counts as missing.
  if (b && Entry(*b, id % 16, text, length) && length > 0) return true;
  if (b) error = ERROR_RESOURCE_NAME_NOT_FOUND;
  SetLastError(error);
  return false;
}
}  // namespace

extern "C" int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const wchar_t* text = nullptr;
  UINT length = 0;
  bool found = FindString(hInstance, uID, text, length);
  // With size 0, lpBuffer is really the address of a pointer, which receives the text inside the
  // table. That text is length-prefixed, so the caller must go by the returned length and not
  // expect a NUL.
  if (cchBufferMax == 0) {
    *reinterpret_cast<LPCWSTR*>(lpBuffer) = found ? text : nullptr;
    return found ? static_cast<int>(length) : 0;
  }
  // Longer text is cut to leave room for the NUL; a missing string gives an empty buffer and 0.
  UINT n = found ? std::min(length, static_cast<UINT>(cchBufferMax - 1)) : 0;
  std::wmemcpy(lpBuffer, text ? text : L"", n);
  lpBuffer[n] = L'\0';
  return static_cast<int>(n);
}

extern "C" int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  lpBuffer[0] = '\0';
  const wchar_t* text = nullptr;
  UINT length = 0;
  if (!FindString(hInstance, uID, text, length)) return 0;
  int need = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(std::max(need, 0)), '\0');
  if (need > 0) WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), bytes.data(), need, nullptr, nullptr);
  size_t n = std::min(bytes.size(), static_cast<size_t>(cchBufferMax - 1));
  std::memcpy(lpBuffer, bytes.data(), n);
  lpBuffer[n] = '\0';
  return static_cast<int>(n);
}

extern "C" HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
  // lpType is compared as an integer resource id, not as text, and lpName must be a block number,
  // not a string id.
  if (lpType != RT_STRING || !IS_INTRESOURCE(lpName)) {
    SetLastError(lpType != RT_STRING ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  DWORD error = 0;
  const ResourceStringBlock* b =
      SelectBlock(hModule, static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpName)), wLanguage, error);
  if (!b) SetLastError(error);
  return const_cast<ResourceStringBlock*>(b);
}

extern "C" HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  // The two functions take type and name in opposite order.
  return FindResourceExW(hModule, lpType, lpName, LANG_NEUTRAL);
}

extern "C" HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<wchar_t*>(static_cast<const ResourceStringBlock*>(hResInfo)->data);
}

// LoadResource already returned the address of the data, so there is nothing left to lock.
extern "C" LPVOID LockResource(HGLOBAL hResData) { return hResData; }

extern "C" DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // units counts wchar_t, while callers expect bytes.
  return static_cast<DWORD>(static_cast<const ResourceStringBlock*>(hResInfo)->units * sizeof(wchar_t));
}

// Nothing was allocated, and FALSE is how this call reports success.
extern "C" BOOL FreeResource(HGLOBAL hResData) { return FALSE; }
