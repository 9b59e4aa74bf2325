// The templates and fields of a briefcase package as the caller of an
// import sees them, each with the caller's choice of what the import does
// with it (Briefcase_Property_Action), the repository object it maps to
// and the candidates it may map to:
//
// CHVBriefcaseTemplate ("repoclient.BriefcaseTemplate"): a template read
// from a property list in the shape of a template description, its fields
// CHVBriefcaseTemplateField objects; the repository templates offered as
// valid matches (with the compatibility test on, only those whose fields
// have the same types, and string sizes, position by position); one of
// equal name (letter case counting) becomes the match at once.
//
// CHVBriefcaseTemplateField ("repoclient.BriefcaseTemplateFi"): a field,
// which also reads the server's "HV:defaultmapping" and "HV:matchingprops".
//
// Neither ever sends anything: Update succeeds and does nothing, and the
// choices leave only through the importer.
//
// Thread safety: registered "Both"; the choice fields are guarded by the
// object's own lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "metadata/template_base.h"
#include "metadata/template_field_base.h"
#include "protocol/collection.h"
#include "repoclient.h"

namespace repoclient {

inline constexpr HRESULT kHrInvalidTemplateMatch = Hr(0x80040495u);  // "The template match provided is invalid."

namespace briefcase_ids {
inline constexpr ULONG kAction = 210082;
inline constexpr ULONG kRealId = 210084;
inline constexpr ULONG kRealName = 100740;
inline constexpr ULONG kBriefcaseId = 210079;
inline constexpr ULONG kDefaultMapping = 210081;
inline constexpr ULONG kMatchingProps = 210090;
}  // namespace briefcase_ids

// The option word of an action ("match", "createprop", ...); null for a
// value outside 0..5.
const wchar_t* BriefcaseActionWord(LONG action);

// An action and repository id read from the value of "HV:defaultmapping".
struct BriefcaseDefaultMapping {
  Briefcase_Property_Action action = BRIEFCASE_PROPERTY_CREATE;
  LONG id = 0;
};
// Throws 0x8004030D for an "HV:action" that is no text or an "HV:realid"
// that is no long.
BriefcaseDefaultMapping ReadDefaultMapping(const PropVal& mapping);

// A collection of ready-made objects (briefcase templates, fields or
// repository templates), filled from a copy of a list of VARIANTs.
class CHVBriefcaseObjectCollection : public CHVCollection<CComPtr<IDispatch>> {
 public:
  static CComPtr<IDispatch> Create(const std::vector<CComVariant>& items);

 protected:
  CComPtr<IDispatch> instantiateChild(const CComPtr<IDispatch>& row, LONG) override { return row; }
  bool RequiresIdentifiedOwner() override { return false; }
};
using CHVBriefcaseTemplateCollection = CHVBriefcaseObjectCollection;
using CHVBriefcaseTemplateFieldCollection = CHVBriefcaseObjectCollection;

class CHVBriefcaseTemplateField : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CHVBriefcaseTemplateField, &CLSID_HVBriefcaseTemplateField>,
                                  public ISupportErrorInfoImpl<&IID_IHVBriefcaseTemplateField>,
                                  public TemplateFieldReaders<IHVBriefcaseTemplateField> {
 public:
  DECLARE_REGISTRY_RESOURCEID(1002)

  BEGIN_COM_MAP(CHVBriefcaseTemplateField)
    COM_INTERFACE_ENTRY(IHVBriefcaseTemplateField)
    COM_INTERFACE_ENTRY2(IDispatch, IHVBriefcaseTemplateField)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVBriefcaseTemplateField();
  ~CHVBriefcaseTemplateField() override;

  // A new field, its COM object holding no reference yet.
  static CHVBriefcaseTemplateField* CreateObject();

  HRESULT get_MatchField(IDispatch** pVal) override;
  HRESULT put_MatchField(IDispatch* newVal) override;
  HRESULT get_Action(Briefcase_Property_Action* pVal) override;
  HRESULT put_Action(Briefcase_Property_Action newVal) override;
  HRESULT get_ValidMatches(IDispatch** pVal) override;

  bool HasIdentity() override { return id_ > 0 || name_.Length() > 0; }
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVBriefcaseTemplateField; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  std::vector<LONG> ValidMatchIds();

 private:
  std::mutex choiceLock_;
  CComPtr<IHVTemplateField> match_;
  LONG action_ = BRIEFCASE_PROPERTY_FOLLOW_TEMPLATE;
  std::vector<LONG> validMatchIds_;
};

class CHVBriefcaseTemplate : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CHVBriefcaseTemplate, &CLSID_HVBriefcaseTemplate>,
                             public ISupportErrorInfoImpl<&IID_IHVBriefcaseTemplate, &IID_IHVObject>,
                             public TemplateReaders<IHVBriefcaseTemplate>,
                             public IDispatchImpl<IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(1001)

  BEGIN_COM_MAP(CHVBriefcaseTemplate)
    COM_INTERFACE_ENTRY(IHVBriefcaseTemplate)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVBriefcaseTemplate)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVBriefcaseTemplate();
  ~CHVBriefcaseTemplate() override;

  // A template on `connection`'s connection, read from `properties`, with
  // `fields` appended to the fields the list describes (may be null), and
  // the valid matches taken from `candidates` (only the compatible ones
  // when `testCompatibility`).  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& connection, const PropVal::List& properties,
                                              const std::vector<CHVBriefcaseTemplateField*>* fields,
                                              const std::vector<CComPtr<IHVTemplate>>& candidates,
                                              bool testCompatibility);

  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_MatchTemplate(IDispatch** pVal) override;
  HRESULT put_MatchTemplate(IDispatch* newVal) override;
  HRESULT get_ValidMatches(IDispatch** pVal) override;
  HRESULT get_Action(Briefcase_Property_Action* pVal) override;
  HRESULT put_Action(Briefcase_Property_Action newVal) override;

  TemplateFieldSlot CreateField() override;
  bool HasIdentity() override { return id_ > 0; }
  GUID GetInterfaceId() override { return IID_IHVBriefcaseTemplate; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  // Whether `candidate`'s fields have this template's types (and string
  // sizes) position by position.  Throws the candidate's failures.
  bool IsCompatible(IHVTemplate* candidate);

 private:
  void SetUpValidMatches(const std::vector<CComPtr<IHVTemplate>>& candidates, bool testCompatibility);

  std::mutex choiceLock_;
  std::vector<CComVariant> validMatches_;
  CComPtr<IHVTemplate> match_;
  LONG action_ = BRIEFCASE_PROPERTY_CREATE;
};

}  // namespace repoclient
