/*
 * Makes the access-control list of one template field, or the default list that belongs to no
 * single field. Both creators set the path and what the address depends on before they load,
 * because loading asks GetObjectUrl at once.
 */
#include "rights/field_rights.h"

#include "wire/com_errors.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

// The returned pointer holds no reference of its own; the object lives through `dispatch`, which
// the caller must keep while using it.
CHVFieldRights* NewFieldRights(IHVObjectImpl& creator, CComPtr<IDispatch>& dispatch) {
  CComObject<CHVFieldRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVFieldRights>::CreateInstance(&object));
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(creator);
  return object;
}

std::wstring TextOf(const CComBSTR& text) { return text.m_str ? std::wstring(text.m_str, text.Length()) : L""; }

}  // namespace

CComPtr<IDispatch> CHVFieldRights::GetSelfDispatch() { return SelfDispatch(static_cast<IHVFieldRights*>(this)); }

CComPtr<IDispatch> CHVFieldRights::CreateForDispatch(IHVObjectImpl& field) {
  TraceA("CHVFieldRights::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CHVFieldRights* object = NewFieldRights(field, dispatch);
  CComPtr<IDispatch> self = field.GetSelfDispatch();
  CComQIPtr<IHVTemplateField> typed(self);
  if (!typed) throw static_cast<HRESULT>(E_FAIL);
  CComBSTR name;
  HRESULT hr = typed->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  LONG id = 0;
  hr = typed->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // A field has no folder path, so its name serves as the object path. The id, when positive,
  // addresses the list; otherwise the name does.
  object->SetObject(TextOf(name), self);
  object->fieldId_ = id;
  object->Load();
  return dispatch;
}

CComPtr<IDispatch> CHVFieldRights::CreateForDispatch(IHVObjectImpl& repository, DefaultList) {
  TraceA("CHVFieldRights::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CHVFieldRights* object = NewFieldRights(repository, dispatch);
  // This text only fills the object path. The address comes from the default mark, which must
  // therefore be set before Load.
  object->SetObjectPath(L"_DEFPROP");
  object->MarkDefault();
  object->Load();
  return dispatch;
}

HttpUrlHvso CHVFieldRights::GetObjectUrl() { return DefinitionListUrl(L"/+HV/prop", fieldId_); }

std::wstring CHVFieldRights::PathOfObject(IDispatch* object) {
  if (object == nullptr) return objectPath_;
  CComQIPtr<IHVTemplateField> field(object);
  // Unlike an entry list, an object of the wrong type is refused here.
  if (!field) throw static_cast<HRESULT>(E_NOINTERFACE);
  CComBSTR name;
  HRESULT hr = field->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return TextOf(name);
}

}  // namespace repoclient
