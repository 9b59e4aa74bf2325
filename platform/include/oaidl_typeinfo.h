// Type information interfaces: ITypeInfo and ITypeLib with TYPEATTR,
// FUNCDESC, VARDESC, TLIBATTR and the structures they hand out, and the
// type-library functions (LoadTypeLib, LoadRegTypeLib, RegisterTypeLib,
// UnRegisterTypeLib) and record information (GetRecordInfoFromTypeInfo,
// GetRecordInfoFromGuids).
//
// Every type information object here presents the interface compiler's
// tables (hvtypeinfo.h); there is no type-library file format.  The
// interfaces hold the subset of Windows' methods that callers use, in
// Windows' order; the methods left out (GetTypeComp, GetDllEntry,
// AddressOfMember, CreateInstance, GetMops, IsName, FindName) do not
// exist here.  Strings handed out are BSTRs the caller frees.
//
// A "type library file" is the module (.so) that holds a generated library:
// LoadTypeLib loads it, and its tables register themselves while it stays
// loaded.  RegisterTypeLib writes, under HKEY_CLASSES_ROOT:
//   TypeLib\{libid}\<major>.<minor>             = helpstring
//   TypeLib\{libid}\<major>.<minor>\FLAGS       = "0"
//   TypeLib\{libid}\<major>.<minor>\HELPDIR     = the help directory (or empty)
//   TypeLib\{libid}\<major>.<minor>\<lcid hex>\linux64 = the module path
//   Interface\{iid}                             = interface name, for each
//       interface reachable through IDispatch, with ProxyStubClsid32 =
//       {00020424-0000-0000-c000-000000000046} and TypeLib = {libid},
//       Version = "<major>.<minor>"
// (Windows writes "win32"/"win64" where this platform writes "linux64".)
//
// Thread safety: type information objects are immutable and may be used
// from any thread; their reference counts are no-ops (they live as long as
// the module holding the tables).
#pragma once

#include "hvtypeinfo.h"
#include "oaidl.h"
#include "wintypes.h"

typedef DWORD HREFTYPE;

enum TYPEKIND : int32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
};

enum FUNCKIND : int32_t {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL = 1,
  FUNC_NONVIRTUAL = 2,
  FUNC_STATIC = 3,
  FUNC_DISPATCH = 4,
};

enum CALLCONV : int32_t {
  CC_CDECL = 1,
  CC_STDCALL = 4,
};

enum VARKIND : int32_t {
  VAR_PERINSTANCE = 0,
  VAR_STATIC = 1,
  VAR_CONST = 2,
  VAR_DISPATCH = 3,
};

enum SYSKIND : int32_t {
  SYS_WIN16 = 0,
  SYS_WIN32 = 1,
  SYS_MAC = 2,
  SYS_WIN64 = 3,
};

// TYPEDESC: vt is a VARTYPE, VT_PTR (lptdesc = pointee), VT_SAFEARRAY
// (lptdesc = element) or VT_USERDEFINED (hreftype, for GetRefTypeInfo).
struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};

struct PARAMDESCEX {
  ULONG cBytes;
  VARIANTARG varDefaultValue;
};

#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define PARAMFLAG_FLCID 0x04
#define PARAMFLAG_FRETVAL 0x08
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20

struct PARAMDESC {
  PARAMDESCEX* pparamdescex;  // set when PARAMFLAG_FHASDEFAULT
  USHORT wParamFlags;
};

struct ELEMDESC {
  TYPEDESC tdesc;
  PARAMDESC paramdesc;
};

#define FUNCFLAG_FRESTRICTED 0x1
#define FUNCFLAG_FSOURCE 0x2
#define FUNCFLAG_FHIDDEN 0x40

struct FUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;  // -1 for a vararg member
  SHORT oVft;        // byte offset of the member in the vtable (pointer size * slot)
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
};

struct VARDESC {
  MEMBERID memid;
  LPOLESTR lpstrSchema;
  union {
    ULONG oInst;          // VAR_PERINSTANCE: byte offset in the record
    VARIANT* lpvarValue;  // VAR_CONST: the enumerator's value
  };
  ELEMDESC elemdescVar;
  WORD wVarFlags;
  VARKIND varkind;
};

#define TYPEFLAG_FAPPOBJECT 0x1
#define TYPEFLAG_FCANCREATE 0x2
#define TYPEFLAG_FHIDDEN 0x10
#define TYPEFLAG_FCONTROL 0x20
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FNONEXTENSIBLE 0x80
#define TYPEFLAG_FOLEAUTOMATION 0x100
#define TYPEFLAG_FRESTRICTED 0x200
#define TYPEFLAG_FDISPATCHABLE 0x1000

#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
};

#define LIBFLAG_FRESTRICTED 0x1
#define LIBFLAG_FCONTROL 0x2
#define LIBFLAG_FHIDDEN 0x4

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

#define MEMBERID_NIL DISPID_UNKNOWN

struct ITypeLib;

struct ITypeInfo : IUnknown {
  // A TYPEATTR the caller returns with ReleaseTypeAttr.  For an interface
  // reachable through IDispatch typekind is TKIND_DISPATCH, and cFuncs
  // counts its members and those of its project bases.
  virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  // Member `index` (0 .. cFuncs-1; project bases' members first); the
  // caller returns it with ReleaseFuncDesc.  TYPE_E_ELEMENTNOTFOUND past the end.
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  // Field or enumerator `index` of a record or enum; ReleaseVarDesc frees it.
  virtual HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  // The member's name followed by its parameters' names, at most cMaxNames.
  virtual HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
  // Case-insensitive; as IDispatch::GetIDsOfNames.
  virtual HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  // Calls the member on pvInstance, an interface pointer of this type.
  virtual HRESULT Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  // memid MEMBERID_NIL describes the type itself.  Any output may be null.
  virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                   DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  // E_NOINTERFACE for a type declared outside any library.
  virtual HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  virtual void ReleaseVarDesc(VARDESC* pVarDesc) = 0;
};
typedef ITypeInfo* LPTYPEINFO;
HV_DECLARE_INTERFACE_ID(ITypeInfo, "00020401-0000-0000-c000-000000000046");

struct ITypeLib : IUnknown {
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
  // TYPE_E_ELEMENTNOTFOUND when no type of the library has that GUID.
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
  // index -1 describes the library itself.
  virtual HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                   BSTR* pBstrHelpFile) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;
};
typedef ITypeLib* LPTYPELIB;
HV_DECLARE_INTERFACE_ID(ITypeLib, "00020402-0000-0000-c000-000000000046");

enum REGKIND : int32_t {
  REGKIND_DEFAULT = 0,
  REGKIND_REGISTER = 1,
  REGKIND_NONE = 2,
};

// Loads the module at szFile (through LoadLibraryW, so its DllMain runs;
// the module stays loaded) and answers the type library it holds: the
// first one it registered, or TYPE_E_CANTLOADLIBRARY when it holds none
// or cannot be loaded.
extern "C" HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
extern "C" HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// The library registered as libid with version wVerMajor and at least
// wVerMinor (the highest such minor): a loaded one directly, otherwise the
// module the registry names is loaded.  TYPE_E_LIBNOTREGISTERED when
// neither exists.  lcid is accepted; there is one language-neutral entry.
extern "C" HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
// Writes the keys described above.  szFullPath is the module path;
// szHelpDir may be null.  TYPE_E_REGISTRYACCESS when a key cannot be written.
extern "C" HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Removes TypeLib\{libid}\<major>.<minor> (and TypeLib\{libid} when no
// other version is left) and the Interface keys that name this library.
// TYPE_E_REGISTRYACCESS when the library is not registered.
extern "C" HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

// Record information for the record described by pTypeInfo (a TKIND_RECORD
// type information object of this layer).  The caller owns one reference.
extern "C" HRESULT GetRecordInfoFromTypeInfo(ITypeInfo* pTypeInfo, IRecordInfo** ppRecInfo);
extern "C" HRESULT GetRecordInfoFromGuids(REFGUID rGuidTypeLib, ULONG uVerMajor, ULONG uVerMinor, LCID lcid,
                                          REFGUID rGuidTypeInfo, IRecordInfo** ppRecInfo);

namespace hv::idl {

// The type information object of a generated interface, record, enum or
// library (one per table, living as long as its module).  Never fail.
ITypeInfo* TypeInfoOf(const InterfaceDesc& itf);
ITypeInfo* TypeInfoOf(const RecordDesc& rec);
ITypeInfo* TypeInfoOf(const EnumDesc& e);
ITypeInfo* TypeInfoOf(const CoClassDesc& c);
ITypeLib* TypeLibOf(const TypeLibDesc& lib);

// The record information of a generated record (AddRef'd for the caller).
IRecordInfo* RecordInfoOf(const RecordDesc& rec);

}  // namespace hv::idl
