// Base types of the Windows platform layer: integer widths, handles,
// strings, GUID, FILETIME/SYSTEMTIME and the HRESULT helpers.
//
// Integer rule: COM's LONG/ULONG/DWORD are 32 bits on every platform.
// Plain `long` is 64 bits on Linux x86_64 and never carries a COM or wire
// value.  Text rule: WCHAR/OLECHAR are wchar_t (32-bit); UTF-16 byte formats
// are read and written through explicit helpers, never by copying wchar_t
// memory.  Calling-convention macros are empty: x86_64 Linux has one ABI.
//
// Thread safety: types only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <initializer_list>

// Defines the vocabulary that Windows-style code is written in: fixed-width integers, pointers and
// handles, with the structures and compile-time helpers built on them. Status values travel as
// HRESULT: MAKE_HRESULT and HRESULT_FROM_WIN32 pack one, SUCCEEDED and FAILED test its sign, and
// the field helpers take it apart again. GUID literals pass through GuidLiteral, which reads each
// digit with HexDigit, and the results are compared by the operators on GUID. There is no mutable
// state and no order of calls to keep.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef int INT;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef uint64_t DWORD64;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef float FLOAT;
typedef double DOUBLE;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
// One byte, while BOOL is four, so the two cannot replace each other in a structure or behind a
// pointer.
typedef BYTE BOOLEAN;

typedef wchar_t WCHAR;
typedef wchar_t OLECHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef WORD* LPWORD;
typedef BOOL* LPBOOL;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;

// Signed on purpose: the severity is the top bit, so a failure is a negative number, and SUCCEEDED
// and FAILED rest on that.
typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef WORD LANGID;
typedef DWORD LCID;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;

// Standard access rights, shared by every kind of securable handle.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
// The four rights DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together; STANDARD_RIGHTS_ALL
// adds SYNCHRONIZE, which gives 0x001F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Declared but not defined here, so that HINSTANCE, HWND and HKEY are distinct pointer types the
// compiler keeps apart. HGLOBAL, HLOCAL and HRSRC are all plain void* and get no such check.
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HWND__;
typedef HWND__* HWND;
struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef HANDLE HRSRC;

// Security attributes of a new object.  There are no security descriptors
// here: functions accept the structure and use only bInheritHandle where
// they document it.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* PSECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct HDC__;
typedef HDC__* HDC;

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDAPI extern "C" HRESULT
#define STDAPI_(type) extern "C" type
// Takes only the name; the parameter list follows it. STDMETHOD(Foo)(int a) PURE; becomes virtual
// HRESULT Foo(int a) = 0;
#define STDMETHOD(method) virtual HRESULT method
#define STDMETHOD_(type, method) virtual type method
// Without virtual, because C++ does not allow that word on a member function defined outside its
// class.
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define PURE = 0

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

typedef SHORT VARIANT_BOOL;
// All 16 bits set, so comparing a VARIANT_BOOL with TRUE (1) fails; compare with VARIANT_FALSE or
// convert explicitly.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// ---- HRESULT helpers ------------------------------------------------------
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT MAKE_HRESULT(uint32_t sev, uint32_t fac, uint32_t code) {
  // Only code is masked: sev must be 0 or 1, and fac small enough not to reach bit 31. Example:
  // (1, 7, 5) gives 0x80070005.
  return static_cast<HRESULT>((sev << 31) | (fac << 16) | (code & 0xFFFFu));
}
constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }
// Drops the severity and the two bits below it: 0x80070005 shifted is 0x8007, and the mask leaves
// 7.
constexpr uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu; }
constexpr uint32_t HRESULT_SEVERITY(HRESULT hr) { return static_cast<uint32_t>(hr) >> 31; }
constexpr uint32_t SCODE_CODE(SCODE sc) { return static_cast<uint32_t>(sc) & 0xFFFFu; }
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
  // Zero stays success, and a value with the top bit set is taken as an HRESULT already, so
  // converting twice changes nothing. Other codes keep their low 16 bits: 5 becomes 0x80070005.
  return static_cast<HRESULT>(e) <= 0 ? static_cast<HRESULT>(e)
                                      : static_cast<HRESULT>((e & 0xFFFFu) | (7u << 16) | 0x80000000u);
}
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_DISPATCH 2
#define FACILITY_RPC 1
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1

// ---- GUID -------------------------------------------------------------------
struct GUID {
  // The first three fields are integers in host byte order, Data4 is bytes in text order. On a
  // little-endian machine the raw memory therefore differs from the order of the digits in the
  // text.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef GUID UUID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool operator<(const GUID& a, const GUID& b) {
  // Fields compare as numbers, most significant first, which on a little-endian machine is not the
  // order memcmp would give.
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
  // Equal GUIDs are not less than each other, as ordered containers require.
  return false;
}
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
constexpr bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }
inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr CLSID CLSID_NULL{};

namespace hv {
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" at compile time; used to
// spell the fixed GUIDs of interfaces and classes in source.
constexpr unsigned HexDigit(char c) {
  // Reaching the throw during constant evaluation is a compile error; in a run-time call it throws
  // a const char*.
  return (c >= '0' && c <= '9')   ? unsigned(c - '0')
         : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
         : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                  : throw "bad hex digit in GUID literal";
}
// The array size admits 36 characters and the NUL, so a literal of another length, or one with
// braces, does not compile.
constexpr GUID GuidLiteral(const char (&s)[37]) {
  for (int i : {8, 13, 18, 23})
    if (s[i] != '-') throw "bad GUID literal";
  // Eight digits fill v exactly; a longer run would lose its leading digits.
  auto hex = [&](int at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v * 16 + HexDigit(s[at + i]);
    return v;
  };
  GUID g{};
  g.Data1 = hex(0, 8);
  g.Data2 = static_cast<uint16_t>(hex(9, 4));
  g.Data3 = static_cast<uint16_t>(hex(14, 4));
  g.Data4[0] = static_cast<uint8_t>(hex(19, 2));
  g.Data4[1] = static_cast<uint8_t>(hex(21, 2));
  // Starts after the dash at 23: i = 0 reads characters 24 and 25, i = 5 reads 34 and 35.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(hex(24 + 2 * i, 2));
  return g;
}
}  // namespace hv

// ---- time and large integers ---------------------------------------------
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;
typedef FILETIME* LPFILETIME;
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // Stands between month and day, which matters when the structure is initialised by position.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* PSYSTEMTIME;
typedef SYSTEMTIME* LPSYSTEMTIME;
union LARGE_INTEGER {
  // The low half comes first to match little-endian memory: LowPart 1 and HighPart 2 read as
  // QuadPart 0x200000001. HighPart is signed because it carries the sign of the whole.
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};
typedef ULARGE_INTEGER* PULARGE_INTEGER;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;
struct POINT {
  LONG x;
  LONG y;
};
struct SIZE {
  LONG cx;
  LONG cy;
};

constexpr WORD LOWORD(DWORD_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
// Takes bits 16 to 31 even of a 64-bit argument; anything above them is ignored.
constexpr WORD HIWORD(DWORD_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr BYTE LOBYTE(DWORD_PTR v) { return static_cast<BYTE>(v & 0xFF); }
constexpr BYTE HIBYTE(DWORD_PTR v) { return static_cast<BYTE>((v >> 8) & 0xFF); }
// hi is widened to DWORD before the shift, since a promoted int would run into its sign bit from
// 0x8000 up. MAKELONG(0x5678, 0x1234) gives 0x12345678.
constexpr DWORD MAKELONG(WORD lo, WORD hi) { return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16); }
constexpr WORD MAKEWORD(BYTE lo, BYTE hi) { return static_cast<WORD>(lo | (hi << 8)); }
