/*
 * Provides the access rights object for volumes, either for one volume or for the repository's
 * default entry. Both factories take over the creator's connection, set the object path and then
 * call Load, so a caller receives an object that is already loaded. The path must be set before
 * Load; for a single volume the id is set as well, since GetObjectUrl builds the address from it.
 */
#include "server/volume_rights.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "protocol/self_dispatch.h"

namespace repoclient {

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
  object->SetObjectPath(L"_DEFVOL");
  object->MarkDefault();
  object->Load();
  return dispatch;
}

CComPtr<IDispatch> CHVVolumeRights::CreateForDispatch(CHVVolume& volume) {
  TraceA("CHVVolumeRights::CreateForDispatch");
  CComObject<CHVVolumeRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVolumeRights>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(volume);
  // The volume's own dispatch pointer is passed along with its name, tying the rights to that
  // object. Reading name and id may itself cause a load, and a failure there ends the creation.
  CComPtr<IDispatch> self = volume.GetSelfDispatch();
  CComBSTR name;
  HRESULT hr = volume.get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  LONG id = 0;
  hr = volume.get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->SetObject(name.m_str == nullptr ? L"" : std::wstring(name.m_str, name.Length()), self);
  object->volumeId_ = id;
  object->Load();
  return dispatch;
}

HttpUrlHvso CHVVolumeRights::GetObjectUrl() { return DefinitionListUrl(L"/+HV/vol", volumeId_); }

// Null means the object these rights already belong to. Any other object must be a volume, whose
// name serves as the path; otherwise E_FAIL is thrown.
std::wstring CHVVolumeRights::PathOfObject(IDispatch* object) {
  if (object == nullptr) return objectPath_;
  CComQIPtr<IHVVolume> volume(object);
  if (!volume) throw E_FAIL;
  CComBSTR name;
  ThrowIfFailed(volume->get_Name(&name));
  return name.m_str == nullptr ? std::wstring() : std::wstring(name.m_str, name.Length());
}

OBJECT_ENTRY_AUTO(CLSID_HVVolumeRights, CHVVolumeRights)

}  // namespace repoclient
