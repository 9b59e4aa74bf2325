// IHVTemplateImpl, the common part of every class that describes a
// template (the repository's template, a template of an exported volume's
// definition): name, id, description and the ordered list of its field
// objects, read from replies and rows, the read-only members the template
// interfaces share, and the template's address ("/+HV/pset?id=<id>", or
// "/+HV/pset/<name>" while the id is not known).
//
// The field list is the template's own: one object per field, made by the
// class's CreateField and replaced as a whole by every read of the field
// rows (objects handed out before stay valid).  Editing operations set the
// list's modified flag.
//
// As with fields, the object base's IsIdentified is the addressability
// test (a name, or HasIdentity).
//
// Thread safety: registered "Both"; the field list has its own lock, the
// object base serialises its own state.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "atlcom.h"
#include "metadata/template_field_base.h"
#include "metadata/wire_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

// One field object of a template: its IDispatch (holding the reference)
// and its field base.
struct TemplateFieldSlot {
  CComPtr<IDispatch> dispatch;
  IHVTemplateFieldImpl* field = nullptr;
};

class IHVTemplateImpl : public IHVObjectImpl {
 public:
  ~IHVTemplateImpl() override;

  // ---- the shared read-only members ----
  virtual HRESULT get_ID(LONG* pVal);
  virtual HRESULT get_Name(BSTR* pVal);
  virtual HRESULT get_Description(BSTR* pVal);
  virtual HRESULT get__NewEnum(IUnknown** pVal);
  virtual HRESULT get_Count(LONG* pVal);
  virtual HRESULT get_Item(LONG Index, IDispatch** pVal);
  virtual HRESULT get_ItemByName(BSTR Name, IDispatch** pVal);

  // A new, empty field object of the class the template's fields have.
  virtual TemplateFieldSlot CreateField() = 0;
  virtual bool HasIdentity() = 0;

  // ---- object-base hooks ----
  bool IsIdentified() override { return name_.Length() > 0 || HasIdentity(); }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return metadata_ids::kPset; }
  bool ReadProperty(const PropVal& record) override;

  void SetNameAndId(BSTR name, LONG id);
  LONG CachedId() const { return id_; }
  std::wstring CachedName() const { return std::wstring(name_.m_str == nullptr ? L"" : name_.m_str, name_.Length()); }
  std::vector<TemplateFieldSlot> Fields();

 protected:
  IHVTemplateImpl();
  void ReadFieldRows(const PropVal& record);

  std::mutex fieldsLock_;
  std::vector<TemplateFieldSlot> fields_;
  bool fieldsModified_ = false;
  CComBSTR name_;
  LONG id_ = 0;
  CComBSTR description_;
};

// Feeds `list` into `object` as if it had arrived in a reply, then runs its
// after-read step.
void ApplyPropertyList(IHVObjectImpl& object, const PropVal::List& list);

// The members of a template interface I that the base answers.
template <class I>
class TemplateReaders : public IDispatchImpl<I>, public IHVTemplateImpl {
 public:
  HRESULT get__NewEnum(IUnknown** p) override { return IHVTemplateImpl::get__NewEnum(p); }
  HRESULT get_ID(LONG* p) override { return IHVTemplateImpl::get_ID(p); }
  HRESULT get_Name(BSTR* p) override { return IHVTemplateImpl::get_Name(p); }
  HRESULT get_Count(LONG* p) override { return IHVTemplateImpl::get_Count(p); }
  HRESULT get_Item(LONG i, IDispatch** p) override { return IHVTemplateImpl::get_Item(i, p); }
  HRESULT get_ItemByName(BSTR n, IDispatch** p) override { return IHVTemplateImpl::get_ItemByName(n, p); }
  HRESULT get_Description(BSTR* p) override { return IHVTemplateImpl::get_Description(p); }
  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
};

}  // namespace repoclient
