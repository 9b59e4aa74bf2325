// OLE automation value types and the automation interfaces built on them:
// VARTYPE and the VT_* tags, CY, DECIMAL, DATE, VARIANT, SAFEARRAY,
// DISPPARAMS, EXCEPINFO, the DISPID constants, IDispatch, IEnumVARIANT,
// IRecordInfo and the error-object interfaces (IErrorInfo, ICreateErrorInfo,
// ISupportErrorInfo).  ITypeInfo and ITypeLib are only forward-declared
// here; the type-information layer defines them.
//
// Layout follows the Windows layout on a 64-bit target: a VARIANT is 24
// bytes (tag and three reserved words, then a 16-byte value area), and a
// DECIMAL overlays the whole VARIANT with its reserved word on the tag, so
// bytes 8..15 of a VT_DECIMAL hold DECIMAL::Lo64 exactly where a VT_R8
// keeps its double.  Values are copied bytewise where Windows copies them
// bytewise (VT_DECIMAL included), so a raw 8-byte value carried under tag
// 14 survives VariantCopy and marshaling unchanged.
//
// Thread safety: declarations only.
#pragma once

#include "unknwn.h"
#include "winerror.h"
#include "wintypes.h"

typedef uint16_t VARTYPE;
typedef double DATE;
typedef LONG DISPID;
typedef DISPID MEMBERID;

// ---- VARTYPE tags -----------------------------------------------------------
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_CARRAY = 28,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_RECORD = 36,
  VT_INT_PTR = 37,
  VT_UINT_PTR = 38,
  VT_FILETIME = 64,
  VT_BLOB = 65,
  VT_STREAM = 66,
  VT_STORAGE = 67,
  VT_STREAMED_OBJECT = 68,
  VT_STORED_OBJECT = 69,
  VT_BLOB_OBJECT = 70,
  VT_CF = 71,
  VT_CLSID = 72,
  VT_VERSIONED_STREAM = 73,
  VT_BSTR_BLOB = 0x0fff,
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_ILLEGAL = 0xffff,
  VT_ILLEGALMASKED = 0x0fff,
  VT_TYPEMASK = 0x0fff,
};

// ---- CY: currency, a 64-bit integer scaled by 10000 -------------------------
union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};
typedef CY* LPCY;

// ---- DECIMAL: 96-bit unsigned integer, sign and power-of-ten scale (0..28) --
struct DECIMAL {
  USHORT wReserved;
  union {
    struct {
      BYTE scale;
      BYTE sign;  // DECIMAL_NEG or 0
    };
    USHORT signscale;
  };
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    };
    ULONGLONG Lo64;
  };
};
typedef DECIMAL* LPDECIMAL;
#define DECIMAL_NEG ((BYTE)0x80)
#define DECIMAL_SETZERO(d) \
  do {                     \
    (d).Lo64 = 0;          \
    (d).Hi32 = 0;          \
    (d).signscale = 0;     \
  } while (0)

static_assert(sizeof(DECIMAL) == 16, "DECIMAL is 16 bytes");

// ---- SAFEARRAY ----------------------------------------------------------------
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
typedef SAFEARRAYBOUND* LPSAFEARRAYBOUND;

// As on Windows, rgsabound holds the dimensions in reverse order:
// rgsabound[0] is the rightmost (fastest-varying) dimension, and dimension
// nDim = 1 of SafeArrayGetLBound/GetUBound is rgsabound[cDims - 1].  The
// descriptor is followed in memory by cDims - 1 further bounds.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};
typedef SAFEARRAY* LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800
#define FADF_RESERVED 0xF008

struct IDispatch;
struct IRecordInfo;
struct ITypeInfo;
struct ITypeLib;

// ---- VARIANT --------------------------------------------------------------------
struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        struct {
          PVOID pvRecord;
          IRecordInfo* pRecInfo;
        };
      };
    };
    DECIMAL decVal;
  };
};
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes on a 64-bit target");
static_assert(offsetof(VARIANT, dblVal) == 8, "the value area starts at byte 8");

// Accessors as Windows code spells them.
#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_UNION(X, Y) ((X)->Y)
#define V_I1(X) ((X)->cVal)
#define V_UI1(X) ((X)->bVal)
#define V_I2(X) ((X)->iVal)
#define V_UI2(X) ((X)->uiVal)
#define V_I4(X) ((X)->lVal)
#define V_UI4(X) ((X)->ulVal)
#define V_I8(X) ((X)->llVal)
#define V_UI8(X) ((X)->ullVal)
#define V_INT(X) ((X)->intVal)
#define V_UINT(X) ((X)->uintVal)
#define V_R4(X) ((X)->fltVal)
#define V_R8(X) ((X)->dblVal)
#define V_CY(X) ((X)->cyVal)
#define V_DATE(X) ((X)->date)
#define V_BSTR(X) ((X)->bstrVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_ERROR(X) ((X)->scode)
#define V_DECIMAL(X) ((X)->decVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_ARRAY(X) ((X)->parray)
#define V_BYREF(X) ((X)->byref)
#define V_VARIANTREF(X) ((X)->pvarVal)
#define V_RECORD(X) ((X)->pvRecord)
#define V_RECORDINFO(X) ((X)->pRecInfo)
#define V_I4REF(X) ((X)->plVal)
#define V_BSTRREF(X) ((X)->pbstrVal)
#define V_BOOLREF(X) ((X)->pboolVal)

// ---- dispatch -------------------------------------------------------------------
struct DISPPARAMS {
  VARIANTARG* rgvarg;          // arguments, last argument first
  DISPID* rgdispidNamedArgs;   // dispids of the named arguments
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};
typedef EXCEPINFO* LPEXCEPINFO;

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPID_EVALUATE (-5)
#define DISPID_CONSTRUCTOR (-6)
#define DISPID_DESTRUCTOR (-7)
#define DISPID_COLLECT (-8)

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                         UINT* puArgErr) = 0;
};
typedef IDispatch* LPDISPATCH;
HV_DECLARE_INTERFACE_ID(IDispatch, "00020400-0000-0000-c000-000000000046");

struct IEnumVARIANT : IUnknown {
  // Fills up to celt VARIANTs; *pCeltFetched (may be null when celt is 1)
  // gets the number filled.  S_FALSE when fewer than celt were left.
  virtual HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** ppEnum) = 0;
};
typedef IEnumVARIANT* LPENUMVARIANT;
HV_DECLARE_INTERFACE_ID(IEnumVARIANT, "00020404-0000-0000-c000-000000000046");

// A record type (user-defined structure) described by type information.
// SAFEARRAY and VARIANT use RecordInit/RecordClear/RecordCopy on element
// memory they own, GetSize for the element size and RecordCreate/
// RecordCreateCopy/RecordDestroy for VT_RECORD values.
struct IRecordInfo : IUnknown {
  virtual HRESULT RecordInit(PVOID pvNew) = 0;
  virtual HRESULT RecordClear(PVOID pvExisting) = 0;
  virtual HRESULT RecordCopy(PVOID pvExisting, PVOID pvNew) = 0;
  virtual HRESULT GetGuid(GUID* pguid) = 0;
  virtual HRESULT GetName(BSTR* pbstrName) = 0;
  virtual HRESULT GetSize(ULONG* pcbSize) = 0;
  virtual HRESULT GetTypeInfo(ITypeInfo** ppTypeInfo) = 0;
  virtual HRESULT GetField(PVOID pvData, LPCOLESTR szFieldName, VARIANT* pvarField) = 0;
  virtual HRESULT GetFieldNoCopy(PVOID pvData, LPCOLESTR szFieldName, VARIANT* pvarField,
                                 PVOID* ppvDataCArray) = 0;
  virtual HRESULT PutField(ULONG wFlags, PVOID pvData, LPCOLESTR szFieldName, VARIANT* pvarField) = 0;
  virtual HRESULT PutFieldNoCopy(ULONG wFlags, PVOID pvData, LPCOLESTR szFieldName,
                                 VARIANT* pvarField) = 0;
  virtual HRESULT GetFieldNames(ULONG* pcNames, BSTR* rgBstrNames) = 0;
  virtual BOOL IsMatchingType(IRecordInfo* pRecordInfo) = 0;
  virtual PVOID RecordCreate() = 0;
  virtual HRESULT RecordCreateCopy(PVOID pvSource, PVOID* ppvDest) = 0;
  virtual HRESULT RecordDestroy(PVOID pvRecord) = 0;
};
typedef IRecordInfo* LPRECORDINFO;
HV_DECLARE_INTERFACE_ID(IRecordInfo, "0000002f-0000-0000-c000-000000000046");

// ---- error objects ----------------------------------------------------------------
struct IErrorInfo : IUnknown {
  virtual HRESULT GetGUID(GUID* pGUID) = 0;
  virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
  virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
  virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;
};
typedef IErrorInfo* LPERRORINFO;
HV_DECLARE_INTERFACE_ID(IErrorInfo, "1cf2b120-547d-101b-8e65-08002b2bd119");

struct ICreateErrorInfo : IUnknown {
  virtual HRESULT SetGUID(REFGUID rguid) = 0;
  virtual HRESULT SetSource(LPOLESTR szSource) = 0;
  virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;
};
typedef ICreateErrorInfo* LPCREATEERRORINFO;
HV_DECLARE_INTERFACE_ID(ICreateErrorInfo, "22f03340-547d-101b-8e65-08002b2bd119");

struct ISupportErrorInfo : IUnknown {
  // S_OK when the object's methods on riid set error information,
  // S_FALSE otherwise.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};
typedef ISupportErrorInfo* LPSUPPORTERRORINFO;
HV_DECLARE_INTERFACE_ID(ISupportErrorInfo, "df0b3d60-548f-101b-8e65-08002b2bd119");
