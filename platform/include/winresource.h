// Resources and messages: string tables (LoadStringW), the resource view of
// them (FindResourceExW ... LockResource for RT_STRING), and FormatMessageW
// over the message tables of a module or of the system.  The tables come
// from hvresource.h.
//
// Language choice.  A specific language (FindResourceExW, FormatMessageW
// with a LANGID) is looked up exactly, then as its primary language with
// SUBLANG_NEUTRAL, then as LANG_NEUTRAL (neutral resources serve every
// language); LANG_USER_DEFAULT (0x0400) and LANG_SYSTEM_DEFAULT
// (0x0800) stand for GetUserDefaultUILanguage() and
// GetSystemDefaultUILanguage().  Language 0 (and LoadStringW, FindResourceW)
// lets the system choose, in this order: neutral (0), the user's UI
// language (exactly, then its primary language neutral), the system UI
// language, English (United States), English neutral, and then the lowest
// language the module has.  A message table or string block is chosen as a
// whole: a message missing from the chosen language is missing.
//
// The system's message table (FORMAT_MESSAGE_FROM_SYSTEM) holds English
// texts of the common Win32 errors and HRESULTs, as language-neutral
// resources, so that every language finds them; an
// HRESULT of FACILITY_WIN32 without a text of its own gives the text of its
// Win32 code.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdarg>

#include "wintypes.h"

#define RT_STRING (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(6)))
#define RT_MESSAGETABLE (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(11)))
inline LPWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR p) { return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0; }

// Copies string uID of the module (null: the main program) into lpBuffer
// (at most cchBufferMax - 1 characters, then a NUL) and returns the
// characters copied.  cchBufferMax 0: *reinterpret_cast<LPCWSTR*>(lpBuffer)
// receives a read-only pointer to the text inside the module (not
// NUL-terminated; valid while the module is loaded) and the result is its
// length.  0 when the string is missing or empty (ERROR_RESOURCE_NAME_NOT_FOUND;
// ERROR_RESOURCE_TYPE_NOT_FOUND when the module has no string table, as for
// a handle that is no loaded module) or lpBuffer is null
// (ERROR_INVALID_PARAMETER).
extern "C" int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
// The same converted to the ANSI code page; cchBufferMax counts bytes and
// must be at least 1.
extern "C" int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);

// RT_STRING only: the block lpName (MAKEINTRESOURCEW(id / 16 + 1)) in
// wLanguage (see the top of this file), or null (ERROR_RESOURCE_TYPE_NOT_FOUND
// for another type or a module without strings, ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_RESOURCE_LANG_NOT_FOUND).  FindResourceW lets the system choose.
extern "C" HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
extern "C" HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// The data of a found resource: LoadResource gives a handle that
// LockResource turns into the address of the block (layout in
// hvresource.h); SizeofResource is its size in bytes.  Nothing needs to be
// freed.
extern "C" HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
extern "C" LPVOID LockResource(HGLOBAL hResData);
extern "C" DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
extern "C" BOOL FreeResource(HGLOBAL hResData);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

// Formats message dwMessageId of the module lpSource (FROM_HMODULE; null:
// the main program), of the system (FROM_SYSTEM; both: the module first),
// or the text lpSource (FROM_STRING), in dwLanguageId (see the top of this
// file).  Escapes: %0 ends the message (no line end after it), %n a line
// break, %% %. %! %space %t %r.  Inserts %1 to %99, optionally with a
// printf conversion %1!d! (Microsoft forms: %1!s! is a wide string, %1!S!
// narrow, %1!I64u!, %1!08X!; default !s!), read from Arguments: a va_list*
// or, with FORMAT_MESSAGE_ARGUMENT_ARRAY, a DWORD_PTR array.  With
// FORMAT_MESSAGE_IGNORE_INSERTS inserts are copied as they stand.
// Width (the low byte): 0 keeps the text's line breaks; FORMAT_MESSAGE_MAX_WIDTH_MASK
// turns each of them into a blank (%n breaks stay); another value wraps
// lines at that many characters.  Output: nSize characters at lpBuffer, or
// with FORMAT_MESSAGE_ALLOCATE_BUFFER a new buffer of at least nSize
// characters stored at *(LPWSTR*)lpBuffer, freed with LocalFree.  Returns
// the characters written without the NUL; 0 on failure: ERROR_MR_MID_NOT_FOUND,
// ERROR_RESOURCE_LANG_NOT_FOUND (the module has no messages in that
// language), ERROR_RESOURCE_TYPE_NOT_FOUND (no message table),
// ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER (inserts without
// arguments, "%1!*d!" widths from arguments, bad flags).
extern "C" DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);
// The same with the result (and a FROM_STRING source) in the ANSI code
// page; nSize counts bytes; string inserts are narrow (%1!s!, the default)
// or wide (%1!S!).
extern "C" DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPSTR lpBuffer, DWORD nSize, va_list* Arguments);
