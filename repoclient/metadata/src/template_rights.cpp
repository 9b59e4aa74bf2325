/*
 * Provides the rights object of a single template and that of the repository's template defaults.
 * Both factories create it through NewRights, set what it refers to and only then call Load. The
 * object path and templateId_ are the state that decides which rights are meant, so they have to
 * be in place before loading.
 */
#include "metadata/template_rights.h"

#include "metadata/template.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

// CreateInstance starts at a reference count of zero, so the reference held by the returned
// dispatch is what keeps the object alive; *made is valid only as long as that one is.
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

// Makes the rights object for the defaults, which have no template behind them: a fixed path takes
// the place of a name, and templateId_ is not set here.
CComPtr<IDispatch> CHVTemplateRights::CreateForDispatch(IHVObjectImpl& repository) {
  TraceA("CHVTemplateRights::CreateForDispatch");
  CHVTemplateRights* object = nullptr;
  CComPtr<IDispatch> dispatch = NewRights(repository, &object);
  object->SetObjectPath(L"_DEFPROPSET");
  object->MarkDefault();
  object->Load();
  return dispatch;
}

CComPtr<IDispatch> CHVTemplateRights::CreateForDispatch(CHVTemplate& owner) {
  TraceA("CHVTemplateRights::CreateForDispatch");
  CHVTemplateRights* object = nullptr;
  CComPtr<IDispatch> dispatch = NewRights(owner, &object);
  CComBSTR name;
  // The qualified call runs the base getter directly, bypassing any override. A failed HRESULT is
  // thrown again with its description.
  HRESULT hr = owner.IHVTemplateImpl::get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  LONG id = 0;
  hr = owner.IHVTemplateImpl::get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->SetObject(name.m_str == nullptr ? L"" : std::wstring(name.m_str, name.Length()), owner.GetSelfDispatch());
  // GetObjectUrl builds its address from templateId_, so this has to precede Load.
  object->templateId_ = id;
  object->Load();
  return dispatch;
}

HttpUrlHvso CHVTemplateRights::GetObjectUrl() { return DefinitionListUrl(L"/+HV/pset", templateId_); }

std::wstring CHVTemplateRights::PathOfObject(IDispatch* object) {
  // Null stands for the object these rights already belong to; anything else must be a template,
  // whose name becomes the path.
  if (object == nullptr) return objectPath_;
  CComQIPtr<IHVTemplate> owner(object);
  if (!owner) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR name;
  HRESULT hr = owner->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return name.m_str == nullptr ? std::wstring() : std::wstring(name.m_str, name.Length());
}

}  // namespace repoclient
