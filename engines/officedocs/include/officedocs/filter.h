// The text-filter interface (IFilter) and what it needs: the chunk
// description, the property value of a value chunk, and IPersistFile,
// through which a filter is given its file.  Filters are in-process COM
// classes found through the registry (a file type's persistent handler
// and the filter registered for it).
//
// Only what filters and their callers here use is declared.
#pragma once

#include "oaidl.h"
#include "objbase.h"
#include "unknwn.h"
#include "wintypes.h"

enum CHUNKSTATE { CHUNK_TEXT = 0x1, CHUNK_VALUE = 0x2, CHUNK_FILTER_OWNED_VALUE = 0x4 };
enum CHUNK_BREAKTYPE { CHUNK_NO_BREAK = 0, CHUNK_EOW = 1, CHUNK_EOS = 2, CHUNK_EOP = 3, CHUNK_EOC = 4 };

#define FILTER_E_END_OF_CHUNKS HRESULT(0x80041700u)
#define FILTER_E_NO_MORE_TEXT HRESULT(0x80041701u)
#define FILTER_E_NO_MORE_VALUES HRESULT(0x80041702u)
#define FILTER_E_NO_TEXT HRESULT(0x80041705u)
#define FILTER_E_NO_VALUES HRESULT(0x80041706u)
#define FILTER_S_LAST_TEXT HRESULT(0x00041709u)
#define FILTER_E_TIMEOUT HRESULT(0x8004170Cu)

struct FULLPROPSPEC {
  GUID guidPropSet;
  ULONG ulKind;
  ULONG propid;
};

struct STAT_CHUNK {
  ULONG idChunk;
  CHUNK_BREAKTYPE breakType;
  CHUNKSTATE flags;
  LCID locale;
  FULLPROPSPEC attribute;
  ULONG idChunkSource;
  ULONG cwcStartSource;
  ULONG cwcLenSource;
};

// A value chunk's value: here a string (VT_LPWSTR, CoTaskMemAlloc'd) or
// nothing.  Its holder frees the string and then the value, both with
// CoTaskMemFree.
struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LPWSTR pwszVal;
    LONG lVal;
  };
};

struct FILTERREGION {
  ULONG idChunk;
  ULONG cwcStart;
  ULONG cwcExtent;
};

struct IFilter : IUnknown {
  virtual SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes, ULONG* pFlags) = 0;
  virtual SCODE GetChunk(STAT_CHUNK* pStat) = 0;
  // Up to *pcwcBuffer characters; *pcwcBuffer becomes the count written.
  virtual SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) = 0;
  virtual SCODE GetValue(PROPVARIANT** ppPropValue) = 0;
  virtual SCODE BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) = 0;
};

struct IPersistFile : IUnknown {
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
  virtual HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR pszFileName) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* ppszFileName) = 0;
};

HV_DECLARE_INTERFACE_ID(IFilter, "89bcb740-6119-101a-bcb7-00dd010655af");
HV_DECLARE_INTERFACE_ID(IPersistFile, "0000010b-0000-0000-c000-000000000046");
