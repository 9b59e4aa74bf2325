// IHVTemplateFieldImpl, the common part of every class that describes a
// template field (the repository's field, a field of an exported volume's
// definition): the field's cached properties (name, id, type, size, the
// three flag bits, the default, the validation pattern and its message,
// the drop-down list), their reading from replies and rows, the read-only
// members the field interfaces share, the validation of a text against
// the pattern, and the field's address ("/+HV/prop?id=<id>", or
// "/+HV/prop/<name>" while the id is not known).
//
// The object base gates reads with IsIdentified, which this base answers
// with the *addressability* test (a name, or the class's own identity
// test HasIdentity); the classes' identity tests are HasIdentity.
//
// TemplateFieldReaders<I> routes the shared members of a field interface
// (IHVTemplateField, IHVTemplateFieldDefinition) to the base.
//
// Thread safety: registered "Both"; the object base serialises its own
// state, the base takes no lock of its own.
#pragma once

#include <string>
#include <vector>

#include "atlcom.h"
#include "metadata/wire_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

// Field flag bits ("HV:propflags").
inline constexpr ULONG kFieldMultiValued = 0x1;
inline constexpr ULONG kFieldRequired = 0x2;
inline constexpr ULONG kFieldIndexed = 0x4;

class IHVTemplateFieldImpl : public IHVObjectImpl {
 public:
  ~IHVTemplateFieldImpl() override;

  // ---- the shared read-only members ----
  virtual HRESULT get__NewEnum(IUnknown** pVal);
  virtual HRESULT get_Name(BSTR* pVal);
  virtual HRESULT get_ID(LONG* pVal);
  virtual HRESULT get_Item(LONG Index, BSTR* pVal);
  virtual HRESULT get_Count(LONG* pVal);
  virtual HRESULT get_Indexed(VARIANT_BOOL* pVal);
  virtual HRESULT get_MultiValued(VARIANT_BOOL* pVal);
  virtual HRESULT get_Size(LONG* pVal);
  virtual HRESULT get_Type(Field_Type* pVal);
  virtual HRESULT get_Required(VARIANT_BOOL* pVal);
  virtual HRESULT get_Default(VARIANT* pVal);
  virtual HRESULT get_Regex(BSTR* pVal);
  virtual HRESULT get_RegexError(BSTR* pVal);
  virtual HRESULT ValidateRegex(BSTR StringToValidate, VARIANT_BOOL* Validated);
  // The field's element for an update of a template that holds it: the
  // field hands its pending changes over (only the repository's field has
  // any).
  virtual void GetArrayOfChanges(PropVal& element, bool& changed) {}

  // ---- object-base hooks ----
  bool IsIdentified() override { return name_.Length() > 0 || HasIdentity(); }
  HttpUrlHvso GetObjectUrl() override;
  void AfterRead() override;
  bool ReadProperty(const PropVal& record) override;
  ULONG GetElementId() override { return metadata_ids::kProp; }

  // The class's own identity test (the repository's field: an id; a
  // definition: a name).
  virtual bool HasIdentity() = 0;

  // Fills name and id from known values, recording nothing.
  void SetNameAndId(BSTR name, LONG id);
  LONG CachedId() const { return id_; }
  LONG CachedType() const { return type_; }
  LONG CachedSize() const { return size_; }
  ULONG CachedFlags() const { return flags_; }
  std::wstring CachedName() const { return std::wstring(name_.m_str == nullptr ? L"" : name_.m_str, name_.Length()); }

 protected:
  IHVTemplateFieldImpl();
  HRESULT GetFlag(VARIANT_BOOL* result, ULONG mask);

  CComBSTR name_;
  LONG id_ = 0;
  PropVal receivedDefault_;
  CComVariant default_;
  LONG size_ = 20;
  ULONG flags_ = 0;
  LONG type_ = FIELD_TYPE_UNKNOWN;
  CComBSTR regex_;
  CComBSTR regexError_;
  std::vector<CComBSTR> list_;
};

// Whether `text` matches `pattern` as a whole (Perl syntax, case
// sensitive).  A pattern the expression library refuses throws a standard
// exception with the library's message.
bool MatchesWholeText(const std::wstring& pattern, const std::wstring& text);

// The members of a field interface I that the base answers.
template <class I>
class TemplateFieldReaders : public IDispatchImpl<I>, public IHVTemplateFieldImpl {
 public:
  HRESULT get__NewEnum(IUnknown** p) override { return IHVTemplateFieldImpl::get__NewEnum(p); }
  HRESULT get_Required(VARIANT_BOOL* p) override { return IHVTemplateFieldImpl::get_Required(p); }
  HRESULT get_Type(Field_Type* p) override { return IHVTemplateFieldImpl::get_Type(p); }
  HRESULT get_Name(BSTR* p) override { return IHVTemplateFieldImpl::get_Name(p); }
  HRESULT get_ID(LONG* p) override { return IHVTemplateFieldImpl::get_ID(p); }
  HRESULT get_Indexed(VARIANT_BOOL* p) override { return IHVTemplateFieldImpl::get_Indexed(p); }
  HRESULT get_Item(LONG i, BSTR* p) override { return IHVTemplateFieldImpl::get_Item(i, p); }
  HRESULT get_Count(LONG* p) override { return IHVTemplateFieldImpl::get_Count(p); }
  HRESULT get_Default(VARIANT* p) override { return IHVTemplateFieldImpl::get_Default(p); }
  HRESULT get_Regex(BSTR* p) override { return IHVTemplateFieldImpl::get_Regex(p); }
  HRESULT get_RegexError(BSTR* p) override { return IHVTemplateFieldImpl::get_RegexError(p); }
  HRESULT ValidateRegex(BSTR s, VARIANT_BOOL* p) override { return IHVTemplateFieldImpl::ValidateRegex(s, p); }
  HRESULT get_MultiValued(VARIANT_BOOL* p) override { return IHVTemplateFieldImpl::get_MultiValued(p); }
  HRESULT get_Size(LONG* p) override { return IHVTemplateFieldImpl::get_Size(p); }
  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
};

}  // namespace repoclient
