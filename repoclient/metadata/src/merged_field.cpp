/*
 * Merges several template fields into one new field on the server. Callers gather the fields with
 * AddTemplateField and then call Create, which builds a request tree from the conflict rule, the
 * removal flag and the distinct field ids, and sends it under the new name. Both methods share
 * fields_, guarded by lock_, and created_, which makes them refuse further work once a merge has
 * gone through.
 */
#include "metadata/merged_field.h"

#include <set>

#include "metadata/metadata_support.h"
#include "metadata/wire_ids.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

using namespace metadata_ids;

CHVMergedTemplateField::CHVMergedTemplateField() { TraceA("CHVMergedTemplateField::CHVMergedTemplateField"); }
CHVMergedTemplateField::~CHVMergedTemplateField() { TraceA("CHVMergedTemplateField::~CHVMergedTemplateField"); }

CComPtr<IDispatch> CHVMergedTemplateField::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVMergedTemplateField*>(this));
}

// Keeps a reference to the field. Duplicates are accepted here, since Create filters them by id.
HRESULT CHVMergedTemplateField::AddTemplateField(IDispatch* Field) {
  TraceA("CHVMergedTemplateField::AddTemplateField");
  return GuardComMethod(IID_IHVMergedTemplateField, [&]() -> HRESULT {
    if (created_) throw kHrExistsAlready;
    CComQIPtr<IHVTemplateField> field(Field);
    if (!field) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG id = 0;
    // The id and type are read just to see that the field can supply them, so an unusable field is
    // refused now and not in the middle of Create.
    HRESULT hr = field->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    Field_Type type{};
    hr = field->get_Type(&type);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    std::lock_guard<std::mutex> hold(lock_);
    fields_.push_back(field);
    return S_OK;
  });
}

HRESULT CHVMergedTemplateField::Create(IDispatch* Database, BSTR Name, VARIANT_BOOL AutoRename,
                                       Merge_Conflict_Action ConflictResolution, VARIANT_BOOL RemoveFieldsFromTemplates,
                                       IDispatch** NewField) {
  TraceA("CHVMergedTemplateField::Create");
  if (NewField == nullptr) return E_POINTER;
  *NewField = nullptr;
  return GuardComMethod(IID_IHVMergedTemplateField, [&]() -> HRESULT {
    if (created_) throw kHrExistsAlready;
    std::vector<CComPtr<IHVTemplateField>> fields;
    {
      // Works on a copy, so the lock is not held while the server is being asked.
      std::lock_guard<std::mutex> hold(lock_);
      fields = fields_;
    }
    if (fields.size() < 2) throw kHrTooFewFields;
    UINT length = SysStringLen(Name);
    if (length < 1 || length > kMaxNameLength) throw kHrServerInvalidObjectName;
    // Follows the checks on name and field count, so a call refused by them leaves the connection
    // as it was. The session and database used below depend on it.
    ThrowIfFailed(put_Connection(Database));
    auto body = std::make_shared<PropVal>(kPropMerge, kKindElement);
    PropVal rule(kOnPropMergeConflict, kKindI4);
    rule.value.vt = VT_I4;
    // Any action other than the two named ones, unknown numbers included, is sent as 2.
    rule.value.lVal = ConflictResolution == MERGE_CONFLICT_MULTIVALUE        ? 0
                      : ConflictResolution == MERGE_CONFLICT_USE_FIRST_FIELD ? 1
                                                                             : 2;
    body->AddChild(std::move(rule));
    PropVal remove(kRemoveFromPsets, kKindBool);
    remove.SetBool(RemoveFieldsFromTemplates != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE);
    body->AddChild(std::move(remove));
    PropVal list(kProperties, kKindElement);
    list.children = std::make_shared<PropVal::List>();
    std::set<LONG> listed;
    for (const CComPtr<IHVTemplateField>& field : fields) {
      LONG id = 0;
      HRESULT hr = field->get_ID(&id);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // Fields 7, 7 and 9 give two entries, 7 and 9, in the order they were first added; 7 and 7
      // give one and fail the check below.
      if (!listed.insert(id).second) continue;
      PropVal prop(kProp, kKindElement);
      PropVal idValue(kId, kKindI4);
      idValue.value.vt = VT_I4;
      idValue.value.lVal = id;
      prop.AddProperty(std::move(idValue));
      list.children->push_back(std::move(prop));
    }
    // The same field listed twice is one field: fewer than two distinct
    // fields are no merge.
    if (listed.size() < 2) throw kHrTooFewFields;
    body->AddChild(std::move(list));
    LONG newId = 0;
    std::wstring base(Name, length);
    std::wstring mergedName = base;
    CreateWithAutoRename(base, AutoRename != VARIANT_FALSE, [&](const std::wstring& current) -> HRESULT {
      // Remembers the name of the latest attempt, because the fallback lookup further down must
      // use the name that was finally accepted.
      mergedName = current;
      // The inner guard turns exceptions into a return code, so that the renaming helper receives
      // a failed attempt as an HRESULT.
      return GuardComMethod(IID_IHVMergedTemplateField, [&]() -> HRESULT {
        HttpUrlHvso url(L"/+HV/prop");
        url.AppendSegment(current);
        RequestContext context;
        context.tree = body;
        PropVal::List headers;
        GetSession(false)->SendRequest(L"XHVPROPMERGE", url, headers, context, 0);
        // The request tree goes in through the same member that brings back the reply. If it still
        // points to body, there is no reply tree to check.
        if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
        auto header = FindPropVal(headers, kHeaderId);
        if (header != headers.end()) {
          if (header->value.vt != VT_I4) throw kHrBadResponse;
          newId = header->value.lVal;
        }
        return S_OK;
      });
    });
    // Set before the lookup, since the merge has already happened on the server; a failing lookup
    // must not allow a second one.
    created_ = true;
    CComPtr<IHVDatabase> repository = GetDatabase();
    if (!repository) throw kHrNoConnectionSet;
    // A reply that does not name the new field's id: the merge has
    // happened, so the field is found by the name it was made under.
    if (newId == 0) {
      CComBSTR name(mergedName);
      return repository->GetTemplateFieldByName(name, NewField);
    }
    return repository->GetTemplateFieldByID(newId, NewField);
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVMergedTemplateField, CHVMergedTemplateField)

}  // namespace repoclient
