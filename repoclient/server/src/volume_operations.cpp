// The volume's one-request operations: create (plain and logical), delete,
// roll over, index and mark as not indexed.
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "server/volume_object.h"

namespace repoclient {

using namespace volume_ids;

namespace {

PropVal BoolHeader(ULONG id, bool value) {
  PropVal header(id, static_cast<USHORT>(VT_BOOL));
  header.SetBool(value ? VARIANT_TRUE : VARIANT_FALSE);
  return header;
}

}  // namespace

// Settles where images, text and elect files go. With both paths set, the caller's flags stand.
// With only a fixed path all three bits are set; with only a removable path all three are cleared,
// even if a setter had turned one on.
void CHVVolume::DecideStorageFlags() {
  bool fixed = fixedPath_.Length() > 0, removable = removablePath_.Length() > 0;
  if (fixed && removable) return;
  if (!fixed && !removable) throw kHrVolumeNeedsPath;
  VARIANT_BOOL set = fixed ? VARIANT_TRUE : VARIANT_FALSE;
  for (ULONG bit : {volume_flags::kImagesFixed, volume_flags::kTextFixed, volume_flags::kElectFilesFixed})
    ThrowIfFailed(SetFlagProperty(&flags_, kFlags, bit, set));
}

HRESULT CHVVolume::Create(IDispatch* Database, BSTR VolName) {
  TraceA("CHVVolume::Create");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    // A volume with a pending attach may still be created; only a settled server object counts as
    // existing.
    if (!attachPending_ && HasServerObject()) throw kHrAlreadyExists;
    DecideStorageFlags();
    UINT length = SysStringLen(VolName);
    if (length < 1 || length > 63) throw kHrInvalidObjectName;
    CComBSTR name(length, VolName);
    ThrowIfFailed(SetBstrProperty(&name_.m_str, name, kName, true));
    // Records the whole flag word even when DecideStorageFlags changed nothing, as with two paths,
    // so the create request carries the flags in every case.
    ThrowIfFailed(RecordULongProperty(kFlags, flags_));
    ThrowIfFailed(put_Connection(Database));
    AddPendingHeader(BoolHeader(kHeaderOverwrite, false));
    // The qualified call runs the base class's Update directly, bypassing any override. The flags,
    // name, connection and header must be in place before it.
    HRESULT hr = IHVObjectImpl::Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    EnsurePropertyLoaded(kId);
    return S_OK;
  });
}

HRESULT CHVVolume::CreateLogical(IDispatch* Database, BSTR VolName) {
  TraceA("CHVVolume::CreateLogical");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    // The bit has to be set before Create, which records flags_ for the request. Create's path
    // rule therefore holds for logical volumes too.
    ThrowIfFailed(SetFlagProperty(&flags_, kFlags, volume_flags::kLogical, VARIANT_TRUE));
    HRESULT hr = Create(Database, VolName);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVVolume::Delete(VARIANT_BOOL DeleteFiles) {
  TraceA("CHVVolume::Delete");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    if (!HasServerObject()) throw kHrNotIdentified;
    // Loading the id first lets the address use a positive id instead of the name.
    EnsurePropertyLoaded(kId);
    PropVal::List headers{BoolHeader(kHeaderDeleteFiles, DeleteFiles != VARIANT_FALSE)};
    RequestContext context;
    GetSession(false)->SendRequest(L"DELETE", GetObjectUrl(), headers, context, 0);
    // Local identity is dropped only after the request has returned without throwing, so a failed
    // delete leaves id and name usable.
    id_ = 0;
    name_.Empty();
    ResetState();
    return S_OK;
  });
}

HRESULT CHVVolume::RolloverLogical() {
  TraceA("CHVVolume::RolloverLogical");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    RequireSettledServerObject();
    PropVal::List headers;
    RequestContext context;
    GetSession(false)->SendRequest(L"XVOLROLLOVER", GetObjectUrl(), headers, context, 0);
    return S_OK;
  });
}

HRESULT CHVVolume::Index(VARIANT_BOOL IndexAll) {
  TraceA("CHVVolume::Index");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    RequireSettledServerObject();
    LONG id = 0;
    // Indexing has its own address, which takes the id and never the name. For id 7 with IndexAll
    // set it is /+HV/index/vol with id=7 and indexall=1.
    HRESULT hr = get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    HttpUrlHvso url(L"/+HV/index");
    url.AppendSegment(L"vol");
    url.AddQueryParam(L"id", std::to_wstring(id));
    url.AddQueryParam(L"indexall", IndexAll != VARIANT_FALSE ? L"1" : L"0");
    PropVal::List headers;
    RequestContext context;
    GetSession(false)->SendRequest(L"POST", url, headers, context, 0);
    return S_OK;
  });
}

HRESULT CHVVolume::MarkAllNotIndexed() {
  TraceA("CHVVolume::MarkAllNotIndexed");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    // Unlike Index, this does not refuse a pending attach; having a server object is enough.
    if (!HasServerObject()) throw kHrNotIdentified;
    PropVal::List headers{BoolHeader(kHeaderIsIndexed, false)};
    RequestContext context;
    GetSession(false)->SendRequest(L"XMARKINDEXED", GetObjectUrl(), headers, context, 0);
    return S_OK;
  });
}

}  // namespace repoclient
