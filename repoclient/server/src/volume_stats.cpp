/*
 * Fetches a volume's usage figures, such as file counts, sizes and dates, and offers them as
 * read-only COM properties. CreateForDispatch copies the volume's connection and id and reads the
 * figures before handing the object out. The request goes to the volume's address with an extra
 * type parameter, and ReadProperty sorts the reply's records into fields. Each getter names the
 * same record id under which ReadProperty stores its field, so the two must be changed together.
 */
#include "server/volume_stats.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"
#include "protocol/self_dispatch.h"

namespace repoclient {

namespace {
constexpr ULONG kRemovableFiles = 100114;
constexpr ULONG kFixedFiles = 100115;
constexpr ULONG kRemovableSize = 100116;
constexpr ULONG kFixedSize = 100117;
constexpr ULONG kDocumentCount = 100118;
constexpr ULONG kIndexedCount = 210177;
constexpr ULONG kPageCount = 100119;
constexpr ULONG kTemplateCount = 100120;
constexpr ULONG kOldest = 100121;
constexpr ULONG kNewest = 100122;
constexpr ULONG kLastModified = 10003;

// The VARIANT conversion to a 32-bit integer; a value out of range fails
// the read with DISP_E_OVERFLOW.
LONG ToLong(const VARIANT& value) {
  // VT_I4 needs no conversion and is the short way out; other types are left to VariantChangeType.
  if (value.vt == VT_I4) return value.lVal;
  CComVariant converted;
  ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_I4));
  return converted.lVal;
}

LONGLONG ToInt64(const VARIANT& value) {
  switch (value.vt) {
    case VT_I8: return value.llVal;
    // An unsigned value is cast, not converted, so it does not fail on range. Sizes up to
    // 9223372036854775807 keep their value; 5000000000, too large for a LONG, comes through
    // intact.
    case VT_UI8: return static_cast<LONGLONG>(value.ullVal);
    default: {
      CComVariant converted;
      ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_I8));
      return converted.llVal;
    }
  }
}

// Dates are not converted: a value of another type, such as a string or an empty one, gives 0
// without failing the read. As an OLE date, 0 is 30 December 1899, so callers can meet that day
// where no date was sent.
DATE ToDate(const VARIANT& value) { return value.vt == VT_DATE ? value.date : 0; }
}  // namespace

CHVVolumeStats::CHVVolumeStats() { TraceA("CHVVolumeStats::CHVVolumeStats"); }
CHVVolumeStats::~CHVVolumeStats() { TraceA("CHVVolumeStats::~CHVVolumeStats"); }

CComPtr<IDispatch> CHVVolumeStats::GetSelfDispatch() { return SelfDispatch(static_cast<IHVVolumeStats*>(this)); }

CComPtr<IDispatch> CHVVolumeStats::CreateForDispatch(CHVVolume& volume) {
  TraceA("CHVVolumeStats::CreateForDispatch");
  CComObject<CHVVolumeStats>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVolumeStats>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  // Takes the first reference on the new object, so that a failure in the steps below releases it.
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(volume);
  // The id is written straight into the new object and must be there before Read, whose request
  // address depends on it.
  HRESULT hr = volume.get_ID(&object->volumeId_);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

HttpUrlHvso CHVVolumeStats::GetObjectUrl() {
  if (!IsIdentified()) throw kHrNotIdentified;
  HttpUrlHvso url(L"/+HV/vol");
  // For id 7 the address is /+HV/vol with id=7 and type=2. Without a positive id the name becomes
  // a path segment, and type=2 still follows; that parameter sets this request apart from the one
  // for the volume itself.
  if (volumeId_ > 0) {
    url.AddQueryParam(L"id", std::to_wstring(volumeId_));
  } else {
    url.AppendSegment(std::wstring_view(volumeName_.m_str, volumeName_.Length()));
  }
  url.AddQueryParam(L"type", L"2");
  return url;
}

// Passes the caller's headers on and leaves the reply tree in the shape it arrived in, after
// checking it when there is one.
void CHVVolumeStats::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVVolumeStats::GetPropertiesFromServer");
  GetSession(false)->SendRequest(L"GET", GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

bool CHVVolumeStats::ReadProperty(const PropVal& record) {
  const VARIANT& v = record.value;
  switch (record.id) {
    // The enclosing volume element holds no figure itself; it is reported as recognised and
    // nothing is stored.
    case volume_ids::kVolume: return true;
    case volume_ids::kId: volumeId_ = ToLong(v); return true;
    case volume_ids::kName:
      // A name that is not a string is skipped without conversion or error, and the old name
      // stays, yet the record still counts as recognised.
      if (v.vt == VT_BSTR) {
        volumeName_ = v.bstrVal;
        if (v.bstrVal != nullptr && volumeName_.m_str == nullptr) throw E_OUTOFMEMORY;
      }
      return true;
    case kRemovableFiles: removableFileCount_ = ToLong(v); return true;
    case kFixedFiles: fixedFileCount_ = ToLong(v); return true;
    case kRemovableSize: removableFileSize_ = ToInt64(v); return true;
    case kFixedSize: fixedFileSize_ = ToInt64(v); return true;
    case kDocumentCount: documentCount_ = ToLong(v); return true;
    case kIndexedCount: indexedDocumentCount_ = ToLong(v); return true;
    case kPageCount: pageCount_ = ToLong(v); return true;
    case kTemplateCount: templateCount_ = ToLong(v); return true;
    case kOldest: oldestDocument_ = ToDate(v); return true;
    case kNewest: newestDocument_ = ToDate(v); return true;
    case kLastModified: lastModified_ = ToDate(v); return true;
    default: return false;
  }
}

// The field comes in by reference because loading may change it through ReadProperty; a copy taken
// at the call would return the figure from before the load. The result is preset to 0 for the case
// that the load fails.
HRESULT CHVVolumeStats::GetSize(LONGLONG* result, ULONG id, const LONGLONG& field) {
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return GuardComMethod(IID_IHVVolumeStats, [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(id);
    *result = field;
    return S_OK;
  });
}

HRESULT CHVVolumeStats::get_RemovablePathFileCount(LONG* pVal) {
  TraceA("CHVVolumeStats::get_RemovablePathFileCount");
  return GetLongProperty(pVal, kRemovableFiles, removableFileCount_);
}
HRESULT CHVVolumeStats::get_FixedPathFileCount(LONG* pVal) {
  TraceA("CHVVolumeStats::get_FixedPathFileCount");
  return GetLongProperty(pVal, kFixedFiles, fixedFileCount_);
}
HRESULT CHVVolumeStats::get_RemovablePathFileSize(LONGLONG* pVal) {
  TraceA("CHVVolumeStats::get_RemovablePathFileSize");
  return GetSize(pVal, kRemovableSize, removableFileSize_);
}
HRESULT CHVVolumeStats::get_FixedPathFileSize(LONGLONG* pVal) {
  TraceA("CHVVolumeStats::get_FixedPathFileSize");
  return GetSize(pVal, kFixedSize, fixedFileSize_);
}
HRESULT CHVVolumeStats::get_NumberOfDocuments(LONG* pVal) {
  TraceA("CHVVolumeStats::get_NumberOfDocuments");
  return GetLongProperty(pVal, kDocumentCount, documentCount_);
}
HRESULT CHVVolumeStats::get_NumberOfPages(LONG* pVal) {
  TraceA("CHVVolumeStats::get_NumberOfPages");
  return GetLongProperty(pVal, kPageCount, pageCount_);
}
HRESULT CHVVolumeStats::get_NumberOfTemplates(LONG* pVal) {
  TraceA("CHVVolumeStats::get_NumberOfTemplates");
  return GetLongProperty(pVal, kTemplateCount, templateCount_);
}
HRESULT CHVVolumeStats::get_OldestDocument(DATE* pVal) {
  TraceA("CHVVolumeStats::get_OldestDocument");
  return GetDateProperty(pVal, kOldest, oldestDocument_);
}
HRESULT CHVVolumeStats::get_NewestDocument(DATE* pVal) {
  TraceA("CHVVolumeStats::get_NewestDocument");
  return GetDateProperty(pVal, kNewest, newestDocument_);
}
HRESULT CHVVolumeStats::get_LastModified(DATE* pVal) {
  TraceA("CHVVolumeStats::get_LastModified");
  return GetDateProperty(pVal, kLastModified, lastModified_);
}
HRESULT CHVVolumeStats::get_NumberOfIndexedDocuments(LONG* pVal) {
  TraceA("CHVVolumeStats::get_NumberOfIndexedDocuments");
  // This figure is loaded by its own id, apart from the total document count, so neither is
  // derived from the other.
  return GetLongProperty(pVal, kIndexedCount, indexedDocumentCount_);
}

OBJECT_ENTRY_AUTO(CLSID_HVVolumeStats, CHVVolumeStats)

}  // namespace repoclient
