// OLE automation functions: BSTR allocation, VARIANT life cycle and
// conversion, comparisons, DATE <-> SYSTEMTIME, SAFEARRAY and the per-thread
// error object.
//
// BSTR: a wchar_t string preceded by a 32-bit field holding its length in
// bytes (4 bytes per character here, since wchar_t is 32-bit) and followed
// by a NUL character.  A null BSTR reads as the empty string everywhere in
// this layer (SysStringLen(nullptr) == 0, comparisons, conversions).
//
// Locales: conversions between strings and numbers or dates use the number
// and date formats of the given LCID (see hvlocale_format.h):
// LOCALE_USER_DEFAULT is the user locale taken from LANG/LC_ALL,
// LOCALE_SYSTEM_DEFAULT and LOCALE_INVARIANT format like en-US.
//
// Thread safety: every function is safe to call from any thread on distinct
// values; a value (BSTR, VARIANT, SAFEARRAY) shared between threads needs
// the caller's lock, as on Windows.  SafeArrayLock/Unlock counts are atomic.
// The error object is per thread.
#pragma once

#include <string_view>

#include "hvlocale_format.h"
#include "oaidl.h"
#include "wintypes.h"

// ---- flags of VariantChangeType(Ex) -----------------------------------------
#define VARIANT_NOVALUEPROP 0x01      // no default-property call on objects
#define VARIANT_ALPHABOOL 0x02        // VT_BOOL -> "True" / "False"
#define VARIANT_NOUSEROVERRIDE 0x04   // accepted; formats have no user overrides here
#define VARIANT_CALENDAR_HIJRI 0x08   // accepted; dates are always Gregorian here
#define VARIANT_LOCALBOOL 0x10        // VT_BOOL <-> the locale's words for true/false
#define VARIANT_CALENDAR_THAI 0x20
#define VARIANT_CALENDAR_GREGORIAN 0x40
#define VARIANT_USE_NLS 0x80

// ---- flags of the Var*From* functions ----------------------------------------
#define VAR_TIMEVALUEONLY 0x00000001u
#define VAR_DATEVALUEONLY 0x00000002u
#define VAR_VALIDDATE 0x00000004u
#define VAR_CALENDAR_HIJRI 0x00000008u
#define VAR_LOCALBOOL 0x00000010u
#define VAR_FORMAT_NOSUBSTITUTE 0x00000020u
#define VAR_FOURDIGITYEARS 0x00000040u

// ---- results of VarCmp / VarBstrCmp ------------------------------------------
#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3

// ---- comparison flags (shared with the locale functions) ----------------------
#ifndef NORM_IGNORECASE
#define NORM_IGNORECASE 0x00000001u
#endif
#ifndef NORM_IGNORENONSPACE
#define NORM_IGNORENONSPACE 0x00000002u
#endif
#ifndef NORM_IGNORESYMBOLS
#define NORM_IGNORESYMBOLS 0x00000004u
#endif
#ifndef NORM_IGNOREKANATYPE
#define NORM_IGNOREKANATYPE 0x00010000u
#endif
#ifndef NORM_IGNOREWIDTH
#define NORM_IGNOREWIDTH 0x00020000u
#endif

// ---- BSTR ---------------------------------------------------------------------
// All allocators return null on failure (or for a null source where noted);
// the caller owns the result and frees it with SysFreeString.

// Copy of a NUL-terminated string; null for a null psz.
extern "C" BSTR SysAllocString(const OLECHAR* psz);
// `ui` characters copied from psz (embedded NULs kept); with a null psz the
// characters are zero.
extern "C" BSTR SysAllocStringLen(const OLECHAR* psz, UINT ui);
// `len` bytes (odd counts allowed) copied from psz, followed by a NUL
// character; with a null psz the bytes are zero.  SysStringLen of the result
// is len / 4, SysStringByteLen is len.
extern "C" BSTR SysAllocStringByteLen(const char* psz, UINT len);
// Replace *pbstr by a copy of psz (which may point into *pbstr).  TRUE on
// success; on failure *pbstr is unchanged.
extern "C" INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
extern "C" INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
// Frees bstr; null is ignored.
extern "C" void SysFreeString(BSTR bstrString);
// Length in characters; 0 for null.
extern "C" UINT SysStringLen(BSTR pbstr);
// Length in bytes; 0 for null.
extern "C" UINT SysStringByteLen(BSTR bstr);

namespace hv {
// The characters of a BSTR (embedded NULs included); empty for null.
inline std::wstring_view BstrView(const OLECHAR* bstr) {
  return bstr ? std::wstring_view(bstr, SysStringLen(const_cast<BSTR>(bstr))) : std::wstring_view();
}
// A new BSTR holding `text`; the caller frees it.  Null on failure.
BSTR AllocBstr(std::wstring_view text);
}  // namespace hv

// ---- VARIANT ------------------------------------------------------------------
// Sets vt to VT_EMPTY.
extern "C" void VariantInit(VARIANTARG* pvarg);
// Frees what pvarg owns (BSTR, interface reference, array, record) and sets
// it to VT_EMPTY.  DISP_E_BADVARTYPE for an invalid tag, DISP_E_ARRAYISLOCKED
// for a locked array (the VARIANT is then left as it was).
extern "C" HRESULT VariantClear(VARIANTARG* pvarg);
// Deep copy (BSTR copied, interfaces AddRef'd, arrays and records copied;
// VT_BYREF values copy the pointer).  The destination is cleared first.
// The source's tag is checked before the destination is touched.
extern "C" HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, but a VT_BYREF source gives the value it points to
// (VT_BYREF | VT_VARIANT: the inner VARIANT).  pvargDest may equal pvargSrc.
extern "C" HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Converts pvarSrc to type vt into pvargDest (which may equal pvarSrc).  On
// failure the destination is left as it was.  Errors: DISP_E_TYPEMISMATCH
// (no conversion between the types, or text that is no number/date/bool),
// DISP_E_OVERFLOW (value outside the target type), DISP_E_BADVARTYPE
// (invalid tag), E_OUTOFMEMORY, or the error of the default-property call
// of an object source.  Uses LOCALE_USER_DEFAULT.
extern "C" HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                     VARTYPE vt);
extern "C" HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                                       USHORT wFlags, VARTYPE vt);

// ---- comparisons ----------------------------------------------------------------
// Compares two strings by the sort rules of the locale; null reads as empty.
// dwFlags: 0 or NORM_IGNORECASE (other NORM_* flags accepted).  Returns
// VARCMP_LT, VARCMP_EQ or VARCMP_GT.
extern "C" HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);
// Compares two VARIANTs as VB does: VARCMP_NULL when either is VT_NULL;
// strings by VarBstrCmp; numbers (and dates, booleans, currency, decimals) by
// value; VT_EMPTY as zero or the empty string; a number is less than a
// string.  DISP_E_TYPEMISMATCH for objects, arrays, records and errors.
extern "C" HRESULT VarCmp(LPVARIANT pvarLeft, LPVARIANT pvarRight, LCID lcid, ULONG dwFlags);
// Concatenation of two BSTRs (null reads as empty) into *pbstrResult.
extern "C" HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, BSTR* pbstrResult);

// ---- DECIMAL and currency helpers used by callers that convert directly --------
extern "C" HRESULT VarDecFromR8(DOUBLE dblIn, DECIMAL* pdecOut);
extern "C" HRESULT VarR8FromDec(const DECIMAL* pdecIn, DOUBLE* pdblOut);
extern "C" HRESULT VarDecFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DECIMAL* pdecOut);
extern "C" HRESULT VarBstrFromDec(const DECIMAL* pdecIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
extern "C" HRESULT VarR8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DOUBLE* pdblOut);
extern "C" HRESULT VarBstrFromR8(DOUBLE dblIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
extern "C" HRESULT VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut);
// dwFlags: VAR_DATEVALUEONLY, VAR_TIMEVALUEONLY.
extern "C" HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);

// ---- DATE -------------------------------------------------------------------------
// DATE is days since 1899-12-30 00:00; the fraction is the time of day.  For
// negative values the fraction still counts forward from midnight of the
// day given by the integer part (-1.25 is 1899-12-29 06:00).
//
// SYSTEMTIME -> DATE: years 100..9999; months 1..12; day, hour, minute and
// second out of range are carried (day 0 is the last day of the previous
// month), as Windows does; milliseconds are ignored.  Returns TRUE on
// success, FALSE for a date outside the range.
extern "C" INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime);
// DATE -> SYSTEMTIME, rounded to the nearest second; wDayOfWeek is set,
// wMilliseconds is 0.  FALSE outside 100-01-01 .. 9999-12-31.
extern "C" INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);

// ---- SAFEARRAY ----------------------------------------------------------------------
// Creation returns null when the element type is not allowed in an array,
// when a bound is invalid, or when the data would exceed 2 GiB in total
// (callers report that as E_INVALIDARG) or memory runs out.  Elements are
// zero-initialised (records through IRecordInfo::RecordInit).  Element types
// VT_BSTR, VT_VARIANT, VT_UNKNOWN, VT_DISPATCH and VT_RECORD set FADF_BSTR,
// FADF_VARIANT, FADF_UNKNOWN, FADF_DISPATCH or FADF_RECORD, and destroy/copy
// free, clear, AddRef and copy the elements accordingly.  Every array made
// here has FADF_HAVEVARTYPE (or FADF_RECORD / FADF_HAVEIID) so that
// SafeArrayGetVartype works.
//
// rgsabound lists the dimensions left to right (dimension 1 first, as
// callers write them) and is stored reversed in the descriptor; rgIndices of
// the element functions likewise give dimension 1 first.  Dimension 1 varies
// fastest in memory (column-major, as in VB).
extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
// pvExtra: IRecordInfo* for VT_RECORD (required), IID* for VT_UNKNOWN /
// VT_DISPATCH (optional), ignored otherwise.
extern "C" SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra);
extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
extern "C" SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra);
// Frees elements and data, then the descriptor.  Null is S_OK.
// DISP_E_ARRAYISLOCKED while locked.
extern "C" HRESULT SafeArrayDestroy(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
extern "C" HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
// Allocates (zeroed) data for a descriptor whose bounds and cbElements are
// set.  E_INVALIDARG past 2 GiB.
extern "C" HRESULT SafeArrayAllocData(SAFEARRAY* psa);
// Copies one element out into *pv (BSTR copied, interface AddRef'd,
// VARIANT VariantCopy'd, record RecordCopy'd into the caller's memory).
// What *pv held before is overwritten, not freed.
// DISP_E_BADINDEX outside the bounds.
extern "C" HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Stores a copy of *pv (for VT_BSTR, VT_UNKNOWN and VT_DISPATCH, pv is the
// BSTR / interface pointer itself) after freeing the old element.
extern "C" HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Address of an element without locking or copying.
extern "C" HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
extern "C" HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
extern "C" HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
extern "C" HRESULT SafeArrayLock(SAFEARRAY* psa);
// E_UNEXPECTED when not locked.
extern "C" HRESULT SafeArrayUnlock(SAFEARRAY* psa);
extern "C" UINT SafeArrayGetDim(SAFEARRAY* psa);
extern "C" UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// nDim counts from 1 (leftmost dimension); DISP_E_BADINDEX for a bad nDim.
extern "C" HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
extern "C" HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
extern "C" HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// AddRef'd record info of a FADF_RECORD array.
extern "C" HRESULT SafeArrayGetRecordInfo(SAFEARRAY* psa, IRecordInfo** prinfo);
extern "C" HRESULT SafeArraySetRecordInfo(SAFEARRAY* psa, IRecordInfo* prinfo);
extern "C" HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid);
extern "C" HRESULT SafeArraySetIID(SAFEARRAY* psa, REFGUID guid);
// Changes the bounds of the last dimension (dimension cDims, stored in
// psa->rgsabound[0]), the slowest-varying one, so the elements kept stay in
// place.  Elements that fall off are freed, new ones are zeroed.
// DISP_E_ARRAYISLOCKED while locked; E_INVALIDARG for a fixed-size array.
extern "C" HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);
// New array with the same shape, type and copied elements; *ppsaOut is null
// for a null psa.
extern "C" HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Copies the elements into psaTarget, which has the same shape.
extern "C" HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);

// ---- error information (per thread) ------------------------------------------------
// A new error object implementing ICreateErrorInfo and IErrorInfo; the
// caller owns one reference.
extern "C" HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
// Makes perrinfo (may be null) the calling thread's error object, with a
// reference of its own; the previous one is released.  dwReserved must be 0.
extern "C" HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Takes the calling thread's error object off the thread: *pperrinfo gets
// it with its reference and the thread holds none afterwards.  S_FALSE and
// null when the thread has none.
extern "C" HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
