#include "server/volume_rights.h"

#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/multistatus.h"
#include "protocol/trace.h"
#include "protocol/self_dispatch.h"

namespace repoclient {

namespace {
constexpr ULONG kHeaderDepth = 200051;

template <class Out>
HRESULT LaterMember(const char* trace, Out* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return E_NOTIMPL;
}
}  // namespace

CHVVolumeRights::CHVVolumeRights() { TraceA("CHVVolumeRights::CHVVolumeRights"); }
CHVVolumeRights::~CHVVolumeRights() { TraceA("CHVVolumeRights::~CHVVolumeRights"); }

CComPtr<IDispatch> CHVVolumeRights::GetSelfDispatch() { return SelfDispatch(static_cast<IHVVolumeRights*>(this)); }

CComPtr<IDispatch> CHVVolumeRights::CreateForDispatch(IHVObjectImpl& repository) {
  TraceA("CHVVolumeRights::CreateForDispatch");
  CComObject<CHVVolumeRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVolumeRights>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(repository);
  object->objectPath_ = L"_DEFVOL";
  object->defaultRights_ = true;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> CHVVolumeRights::CreateForDispatch(CHVVolume& volume) {
  TraceA("CHVVolumeRights::CreateForDispatch");
  CComObject<CHVVolumeRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVolumeRights>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(volume);
  CComPtr<IDispatch> self = volume.GetSelfDispatch();
  CComBSTR name;
  HRESULT hr = volume.get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  LONG id = 0;
  hr = volume.get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->object_ = self;
  object->objectPath_ = name.m_str == nullptr ? L"" : std::wstring(name.m_str, name.Length());
  object->volumeId_ = id;
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

HttpUrlHvso CHVVolumeRights::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/vol");
  if (defaultRights_) {
    url.AddQueryParam(L"id", L"default");
  } else if (volumeId_ > 0) {
    url.AddQueryParam(L"id", std::to_wstring(volumeId_));
  } else {
    url.AppendSegment(objectPath_);
  }
  return url;
}

void CHVVolumeRights::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVVolumeRights::GetPropertiesFromServer");
  PropVal depth(kHeaderDepth, static_cast<USHORT>(VT_BSTR));
  depth.SetString(L"0");
  PropVal::List headers{depth};
  GetSession(false)->SendRequest(L"PROPFIND", GetObjectUrl(), headers, context, 0);
  if (!context.tree || context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1)
    throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  // The entries of the reply are the trustee subsystem's to read.
  context.tree.reset();
}

std::wstring CHVVolumeRights::DisplayName(IDispatch* object) {
  if (object == nullptr) return objectPath_;
  CComQIPtr<IHVVolume> volume(object);
  if (!volume) throw E_FAIL;
  CComBSTR name;
  ThrowIfFailed(volume->get_Name(&name));
  return name.m_str == nullptr ? std::wstring() : std::wstring(name.m_str, name.Length());
}

HRESULT CHVVolumeRights::get_Object(IDispatch** pVal) {
  TraceA("CHVVolumeRights::get_Object");
  if (pVal == nullptr) return E_POINTER;
  *pVal = object_;
  if (*pVal != nullptr) (*pVal)->AddRef();
  return S_OK;
}

HRESULT CHVVolumeRights::Update() {
  TraceA("CHVVolumeRights::Update");
  return E_NOTIMPL;
}
HRESULT CHVVolumeRights::get__NewEnum(IUnknown** pVal) { return LaterMember("CHVVolumeRights::get__NewEnum", pVal); }
HRESULT CHVVolumeRights::get_Count(LONG* pVal) {
  TraceA("CHVVolumeRights::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return E_NOTIMPL;
}
HRESULT CHVVolumeRights::get_Item(LONG, IDispatch** pVal) { return LaterMember("CHVVolumeRights::get_Item", pVal); }
HRESULT CHVVolumeRights::AddAccessControlEntry(IDispatch*, IDispatch** pVal) {
  return LaterMember("CHVVolumeRights::AddAccessControlEntry", pVal);
}
HRESULT CHVVolumeRights::AddAccessControlEntryByName(BSTR, IDispatch** pVal) {
  return LaterMember("CHVVolumeRights::AddAccessControlEntryByName", pVal);
}
HRESULT CHVVolumeRights::RemoveAccessControlEntry(IDispatch*) {
  TraceA("CHVVolumeRights::RemoveAccessControlEntry");
  return E_NOTIMPL;
}
HRESULT CHVVolumeRights::get_FilterTrustee(IDispatch** pVal) {
  return LaterMember("CHVVolumeRights::get_FilterTrustee", pVal);
}
HRESULT CHVVolumeRights::put_FilterTrustee(IDispatch*) {
  TraceA("CHVVolumeRights::put_FilterTrustee");
  return E_NOTIMPL;
}
HRESULT CHVVolumeRights::RetrieveAccessControlEntry(IDispatch*, IDispatch** pVal) {
  return LaterMember("CHVVolumeRights::RetrieveAccessControlEntry", pVal);
}
HRESULT CHVVolumeRights::RetrieveAccessControlEntryByName(BSTR, IDispatch** pVal) {
  return LaterMember("CHVVolumeRights::RetrieveAccessControlEntryByName", pVal);
}

OBJECT_ENTRY_AUTO(CLSID_HVVolumeRights, CHVVolumeRights)

}  // namespace repoclient
