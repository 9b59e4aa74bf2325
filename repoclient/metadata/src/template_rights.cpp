#include "metadata/template_rights.h"

#include "metadata/template.h"
#include "metadata/wire_ids.h"
#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/multistatus.h"
#include "protocol/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "protocol/trace.h"

namespace repoclient {

namespace {

template <class Out>
HRESULT LaterMember(const char* trace, Out* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return E_NOTIMPL;
}

CComPtr<IDispatch> NewRights(IHVObjectImpl& creator, CHVTemplateRights** made) {
  CComObject<CHVTemplateRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVTemplateRights>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(creator);
  *made = object;
  return dispatch;
}

}  // namespace

CHVTemplateRights::CHVTemplateRights() { TraceA("CHVTemplateRights::CHVTemplateRights"); }
CHVTemplateRights::~CHVTemplateRights() { TraceA("CHVTemplateRights::~CHVTemplateRights"); }

CComPtr<IDispatch> CHVTemplateRights::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVTemplateRights*>(this));
}

CHVTemplateRights* CHVTemplateRights::FromDispatch(IDispatch* rights) {
  CComQIPtr<IHVTemplateRights> typed(rights);
  return typed ? dynamic_cast<CHVTemplateRights*>(typed.p) : nullptr;
}

CComPtr<IDispatch> CHVTemplateRights::CreateForDispatch(IHVObjectImpl& repository) {
  TraceA("CHVTemplateRights::CreateForDispatch");
  CHVTemplateRights* object = nullptr;
  CComPtr<IDispatch> dispatch = NewRights(repository, &object);
  object->objectPath_ = L"_DEFPROPSET";
  object->defaultRights_ = true;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> CHVTemplateRights::CreateForDispatch(CHVTemplate& owner) {
  TraceA("CHVTemplateRights::CreateForDispatch");
  CHVTemplateRights* object = nullptr;
  CComPtr<IDispatch> dispatch = NewRights(owner, &object);
  CComBSTR name;
  HRESULT hr = owner.IHVTemplateImpl::get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  LONG id = 0;
  hr = owner.IHVTemplateImpl::get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->objectPath_ = name.m_str == nullptr ? L"" : std::wstring(name.m_str, name.Length());
  object->object_ = owner.GetSelfDispatch();
  object->templateId_ = id;
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

HttpUrlHvso CHVTemplateRights::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/pset");
  if (defaultRights_) {
    url.AddQueryParam(L"id", L"default");
  } else if (templateId_ > 0) {
    url.AddQueryParam(L"id", std::to_wstring(templateId_));
  } else {
    url.AppendSegment(objectPath_);
  }
  return url;
}

void CHVTemplateRights::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVTemplateRights::GetPropertiesFromServer");
  PropVal depth(metadata_ids::kHeaderDepth, kKindText);
  depth.SetString(L"0");
  PropVal::List headers{depth};
  GetSession(false)->SendRequest(L"PROPFIND", GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // The entries of the reply are the trustee subsystem's to read.
  context.tree.reset();
}

std::wstring CHVTemplateRights::DisplayName(IDispatch* object) {
  if (object == nullptr) return objectPath_;
  CComQIPtr<IHVTemplate> owner(object);
  if (!owner) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR name;
  HRESULT hr = owner->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return name.m_str == nullptr ? std::wstring() : std::wstring(name.m_str, name.Length());
}

HRESULT CHVTemplateRights::get_Object(IDispatch** pVal) {
  TraceA("CHVTemplateRights::get_Object");
  if (pVal == nullptr) return E_POINTER;
  *pVal = CComPtr<IDispatch>(object_).Detach();
  return S_OK;
}

HRESULT CHVTemplateRights::Update() {
  TraceA("CHVTemplateRights::Update");
  return E_NOTIMPL;
}
HRESULT CHVTemplateRights::get__NewEnum(IUnknown** pVal) { return LaterMember("CHVTemplateRights::get__NewEnum", pVal); }
HRESULT CHVTemplateRights::get_Count(LONG* pVal) {
  TraceA("CHVTemplateRights::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return E_NOTIMPL;
}
HRESULT CHVTemplateRights::get_Item(LONG, IDispatch** pVal) { return LaterMember("CHVTemplateRights::get_Item", pVal); }
HRESULT CHVTemplateRights::AddAccessControlEntry(IDispatch*, LONG, IDispatch** pVal) {
  return LaterMember("CHVTemplateRights::AddAccessControlEntry", pVal);
}
HRESULT CHVTemplateRights::AddAccessControlEntryByName(BSTR, LONG, IDispatch** pVal) {
  return LaterMember("CHVTemplateRights::AddAccessControlEntryByName", pVal);
}
HRESULT CHVTemplateRights::RemoveAccessControlEntry(IDispatch*) {
  TraceA("CHVTemplateRights::RemoveAccessControlEntry");
  return E_NOTIMPL;
}
HRESULT CHVTemplateRights::get_FilterTrustee(IDispatch** pVal) {
  return LaterMember("CHVTemplateRights::get_FilterTrustee", pVal);
}
HRESULT CHVTemplateRights::put_FilterTrustee(IDispatch*) {
  TraceA("CHVTemplateRights::put_FilterTrustee");
  return E_NOTIMPL;
}
HRESULT CHVTemplateRights::RetrieveAccessControlEntry(IDispatch*, LONG, IDispatch*, IDispatch** pVal) {
  return LaterMember("CHVTemplateRights::RetrieveAccessControlEntry", pVal);
}
HRESULT CHVTemplateRights::RetrieveAccessControlEntryByName(BSTR, LONG, IDispatch*, IDispatch** pVal) {
  return LaterMember("CHVTemplateRights::RetrieveAccessControlEntryByName", pVal);
}

}  // namespace repoclient
