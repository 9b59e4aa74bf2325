// CHVFieldData ("repoclient.FieldData"): the field values of one folder or
// document (or, read-only, of one stored document version), and
// CHVErrorCollection, the list of the per-field failures of its last
// update (BadFieldValues).
//
// The object reads all values, the fields' types and multi-value flags and
// the name of the assigned template in one "PROPFIND" on first use, lets
// the caller read and set values by name, by 1-based position or through a
// template-field object, append to multi-valued fields, remove values and
// assign or remove the template, and sends every change in one
// "PROPPATCH" on Update.  Values are converted to the field's type when
// they are set and travel in the text forms of field_text.h.  Field names
// compare without regard to letter case everywhere, the order of the
// names included: one field is one name, however it is spelt.
//
// The object shares its entry's lock object, so a lock taken through the
// entry also covers the update (its "If" header).
//
// Thread safety: threading model "Both"; no lock of its own: one thread at
// a time per object (the object base serialises its own state).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "atlcom.h"
#include "entries/lock.h"
#include "entries/lockable_dispatch.h"
#include "entries/wire_ids.h"
#include "metadata/tag.h"
#include "protocol/collection.h"
#include "repoclient.h"

namespace repoclient {

// Codes of the field-data class.
inline constexpr HRESULT kHrNoSuchField = static_cast<HRESULT>(0x80040321u);
inline constexpr HRESULT kHrNotMultiValued = static_cast<HRESULT>(0x80040324u);

// Names compared without regard to letter case.
struct FieldNameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// The error objects of one update, as an IHVCollection.
class CHVErrorCollection : public CHVCollection<CComPtr<IDispatch>> {
 public:
  static CComPtr<IDispatch> Create(const std::vector<CComPtr<IDispatch>>& errors);

 protected:
  CComPtr<IDispatch> instantiateChild(const CComPtr<IDispatch>& row, LONG) override { return row; }
};

class CHVFieldData : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVFieldData, &CLSID_HVFieldData>,
                     public ISupportErrorInfoImpl<&IID_IHVFieldData, &IID_IHVObject>,
                     public LockableDispatch<IHVFieldData, IHVHasEntryLock> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVFIELDDATA)

  BEGIN_COM_MAP(CHVFieldData)
    COM_INTERFACE_ENTRY(IHVFieldData)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVFieldData)
    COM_INTERFACE_ENTRY2(IHVObject, IHVFieldData)
    COM_INTERFACE_ENTRY2(IDispatch, IHVFieldData)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVFieldData();
  ~CHVFieldData() override;

  // The field values of a folder or document, sharing its lock object;
  // nothing is read yet.  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVHasEntryLock& entry, bool preloadAllFields);
  // The read-only field values of a stored version of document `entryId`.
  static CComPtr<IDispatch> CreateForVersion(IHVObjectImpl& version, LONG entryId, LONG versionNumber);

  // IHVFieldData
  HRESULT get_Field(BSTR Field, VARIANT* pVal) override;
  HRESULT put_Field(BSTR Field, VARIANT newVal) override;
  HRESULT get_Template(IDispatch** pVal) override;
  HRESULT put_Template(IDispatch* newVal) override;
  HRESULT get_Entry(IDispatch** pVal) override;
  HRESULT get_FieldCount(LONG* pVal) override;
  HRESULT get_FieldName(LONG Index, BSTR* pVal) override;
  HRESULT get_FieldByIndex(LONG Index, VARIANT* pVal) override;
  HRESULT put_FieldByIndex(LONG Index, VARIANT newVal) override;
  HRESULT get_FieldAsString(BSTR Field, BSTR* pVal) override;
  HRESULT get_FieldByIndexAsString(LONG Index, BSTR* pVal) override;
  HRESULT get_FieldType(BSTR Field, Field_Type* pVal) override;
  HRESULT get_FieldTypeByIndex(LONG Index, Field_Type* pVal) override;
  HRESULT RemoveField(BSTR Field) override;
  HRESULT RemoveFieldByIndex(LONG Index) override;
  HRESULT get_FieldObject(BSTR Field, IDispatch** pVal) override;
  HRESULT get_FieldObjectByIndex(LONG Index, IDispatch** pVal) override;
  HRESULT AppendValue(BSTR Field, VARIANT newVal) override;
  HRESULT AppendValueByIndex(LONG Index, VARIANT newVal) override;
  HRESULT get_SupplementalFieldCount(LONG* pVal) override;
  HRESULT get_SupplementalField(LONG Index, IDispatch** pVal) override;
  HRESULT get_FieldByObjectAsString(IDispatch* Field, BSTR* pVal) override;
  HRESULT get_FieldByObject(IDispatch* Field, VARIANT* pVal) override;
  HRESULT put_FieldByObject(IDispatch* Field, VARIANT newVal) override;
  HRESULT AppendValueByObject(IDispatch* Field, VARIANT newVal) override;
  HRESULT get_BadFieldValues(IDispatch** pVal) override;
  HRESULT get_IsSupplementalField(BSTR FieldName, VARIANT_BOOL* pVal) override;

  // IHVObjectImpl
  bool IsIdentified() override;
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  bool HandlePropertyError(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  void CheckWritable() override;
  GUID GetInterfaceId() override { return IID_IHVFieldData; }

 private:
  void EnsureLoaded();
  void RequireIdentified();
  std::wstring NameAt(LONG index);
  // The listed spelling of `name`, or none.
  std::vector<std::wstring>::iterator FindListed(const std::wstring& name);
  void AddToNameList(const std::wstring& name);
  void ReadFields(const PropVal& fields);
  void ReadTemplate(const PropVal& record);
  CComPtr<IHVDatabase> Repository();
  // The repository's field of that name (1 to 63 characters).
  CComPtr<IHVTemplateField> LookUpField(const std::wstring& name);
  void RegisterFieldInfo(const std::wstring& name, LONG type, ULONG flags);
  void RegisterFieldInfo(IHVTemplateField* field, std::wstring* name);
  void SetFieldValue(const VARIANT& value, const std::wstring& name, bool append);
  // The body of put_FieldByObject and AppendValueByObject: `field` (a
  // template field object) registered and its value set or appended.
  HRESULT SetValueByObject(const char* trace, IDispatch* field, const VARIANT& value, bool append);
  void RemoveFieldNamed(const std::wstring& name);
  CComVariant FieldValue(const std::wstring& name);
  void MergeTemplate(IHVTemplate* templ);
  IHVTemplate* TemplateObject();
  std::vector<std::wstring> SupplementalNames();
  CComPtr<IDispatch> FieldObjectNamed(const std::wstring& name);
  std::wstring ObjectName(IDispatch* field, CComPtr<IHVTemplateField>* typed);
  void CollectBadValues(const PropVal* reply);

  template <class Body>
  HRESULT Member(const char* name, Body&& body);
  template <class T, class Body>
  HRESULT OutMember(const char* name, T* result, Body&& body);
  template <class Name, class Call>
  HRESULT Forward(const char* name, Name&& field, Call&& call);

  std::map<std::wstring, CComVariant, FieldNameLess> values_;
  std::vector<std::wstring> names_;
  std::map<std::wstring, LONG, FieldNameLess> types_;
  std::map<std::wstring, ULONG, FieldNameLess> flags_;
  std::set<std::wstring, FieldNameLess> changed_;
  std::set<std::wstring, FieldNameLess> removed_;
  CComPtr<IHVHasTemplate> entry_;
  CComPtr<IDispatch> version_;
  LONG versionEntryId_ = 0;
  LONG versionNumber_ = 0;
  CComBSTR templateName_;
  bool templateChanged_ = false;
  CComPtr<IHVTemplate> template_;
  std::vector<CComPtr<IDispatch>> badValues_;
  bool preloadAllFields_ = false;
};

// Gives folders and documents the maker of their field-data objects.  Runs
// when this code is loaded; a program that links the room without the
// module calls it itself.
void InstallFieldDataFactory();

}  // namespace repoclient
