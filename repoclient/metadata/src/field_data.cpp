/*
 * Keeps the field values and the template of an entry, or of one version of it, and offers them to
 * COM callers by name, index or field object. Reads go through EnsureLoaded, whose PROPFIND reply
 * is spread over values_, types_, flags_ and the ordered list names_. Writes stay local at first:
 * SetFieldValue and RemoveFieldNamed note names in changed_ and removed_, which
 * SendPropertiesToServer turns into one PROPPATCH and then empties. The index and object members
 * resolve a name and then share the by-name path. Helpers throw HRESULTs, and the wrappers Member
 * and OutMember guard the COM methods.
 */
#include "metadata/field_data.h"

#include <algorithm>
#include <cwctype>

#include "entries/template_hooks.h"
#include "metadata/field_text.h"
#include "metadata/template.h"
#include "metadata/template_field.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/error_texts.h"
#include "wire/multistatus.h"
#include "wire/trace.h"
#include "server/error_object.h"

namespace repoclient {

namespace {

// The request trees are built with these ids and the parts of a reply are matched against them.
constexpr ULONG kIdHvProps = 100359;
constexpr ULONG kIdHvProp = 100503;
constexpr ULONG kIdPropType = 100330;
constexpr ULONG kIdPropFlags = 100333;
constexpr ULONG kIdPropVal = 100406;
constexpr ULONG kIdPropVals = 100416;
constexpr ULONG kIdV = 100417;
constexpr ULONG kIdPsetEx = 210305;
constexpr ULONG kIdField = 100407;
constexpr ULONG kIdRemove = 210035;
// CollectBadValues leaves out fields that were answered with this code.
constexpr HRESULT kHrDependencyFailed = static_cast<HRESULT>(0xC004235Eu);
// Longer names are refused before the repository is asked: 63 characters pass, 64 do not.
constexpr UINT kMaxFieldName = 63;

// A null BSTR reads as an empty string. The length comes from the BSTR itself, so characters after
// an embedded zero are kept.
std::wstring Text(BSTR text) { return text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text)); }

// Finds a part that may arrive as a property or as a child; attributesFirst decides which one wins
// when both are there. The result points into the lists of element and must not be used after they
// change or go away.
const PropVal* Find(const PropVal& element, ULONG id, bool attributesFirst) {
  size_t at = 0;
  if (attributesFirst && element.FindProperty(id, &at)) return &(*element.properties)[at];
  if (element.FindChild(id, &at)) return &(*element.children)[at];
  if (!attributesFirst && element.FindProperty(id, &at)) return &(*element.properties)[at];
  return nullptr;
}

// Accepts null, so that a result of Find can be tested directly.
bool IsString(const PropVal* p) { return p != nullptr && p->value.vt == VT_BSTR; }

// The VARIANT type a value set on a field of `type` is converted to;
// VT_EMPTY for a type without one (the value is kept as given).
VARTYPE TargetType(LONG type) {
  switch (type) {
    case FIELD_TYPE_STRING: case FIELD_TYPE_LIST: return VT_BSTR;
    case FIELD_TYPE_NUMBER: return VT_DECIMAL;
    case FIELD_TYPE_LONG: return VT_UI4;
    case FIELD_TYPE_SHORT: return VT_UI2;
    case FIELD_TYPE_DATE: case FIELD_TYPE_DATETIME: case FIELD_TYPE_TIME: return VT_DATE;
    case FIELD_TYPE_BLOB: return static_cast<VARTYPE>(VT_ARRAY | VT_UI1);
    default: return VT_EMPTY;
  }
}

// Converts into a second VARIANT first, so a failed conversion throws and leaves value as it was.
// A target of VT_EMPTY means no conversion, which is how a type without an entry in TargetType
// keeps its value.
void ConvertInPlace(CComVariant& value, VARTYPE target) {
  if (target == VT_EMPTY || value.vt == target) return;
  CComVariant converted;
  ThrowIfFailed(VariantChangeType(&converted, &value, 0, target));
  value = converted;
}

// Looks at the tag and not at the contents: an empty string is still a value, so putting "" does
// not remove a field the way putting VT_EMPTY or VT_NULL does.
bool IsEmptyValue(const VARIANT& v) { return v.vt == VT_EMPTY || v.vt == VT_NULL; }
bool IsValueArray(const VARIANT& v) { return (v.vt & VT_ARRAY) != 0; }

// The elements of dimension 1 of an array value, in order.
std::vector<CComVariant> Elements(const VARIANT& value) {
  std::vector<CComVariant> out;
  // A VARIANT by reference holds a pointer to the SAFEARRAY pointer, so the outer pointer must
  // exist before it is followed. A null array behind it is accepted and gives no elements.
  if ((value.vt & VT_BYREF) && value.pparray == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  SAFEARRAY* array = (value.vt & VT_BYREF) ? *value.pparray : value.parray;
  if (array == nullptr) return out;
  // The mask strips the array and reference bits: VT_ARRAY | VT_BYREF | VT_I4 leaves VT_I4, the
  // type of one element.
  const VARTYPE element = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
  // The elements are copied by the array's own size: an array that is not
  // of the type its VARIANT names is refused rather than read past.
  VARTYPE stored = VT_EMPTY;
  if (SUCCEEDED(SafeArrayGetVartype(array, &stored)) && stored != element) throw static_cast<HRESULT>(E_INVALIDARG);
  // Both bounds are inclusive and the lower one need not be 0: bounds 1 and 3 give three elements,
  // while an empty array with bounds 0 and -1 never enters the loop.
  LONG low = 0, high = -1;
  ThrowIfFailed(SafeArrayGetLBound(array, 1, &low));
  ThrowIfFailed(SafeArrayGetUBound(array, 1, &high));
  for (LONG i = low; i <= high; ++i) {
    CComVariant item;
    if (element == VT_VARIANT) {
      ThrowIfFailed(SafeArrayGetElement(array, &i, &item));
    } else if (element == VT_DECIMAL) {
      // A DECIMAL fills the whole VARIANT, its tag's place included.
      DECIMAL number{};
      ThrowIfFailed(SafeArrayGetElement(array, &i, &number));
      item.decVal = number;
      item.vt = VT_DECIMAL;
    } else {
      // The element is written into the value union, whose members share the address of lVal. The
      // tag is set only once the copy has succeeded, and Attach then makes item the owner of a
      // copied string or interface pointer.
      VARIANT raw;
      VariantInit(&raw);
      ThrowIfFailed(SafeArrayGetElement(array, &i, &raw.lVal));
      raw.vt = element;
      item.Attach(&raw);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Without the empty elements (VT_EMPTY, VT_NULL).
std::vector<CComVariant> Compacted(const VARIANT& value) {
  // An array of 5, VT_NULL and "" yields 5 and "", in that order.
  std::vector<CComVariant> out;
  for (CComVariant& item : Elements(value))
    if (!IsEmptyValue(item)) out.push_back(std::move(item));
  return out;
}

// SafeArrayPutElement stores copies, so items keeps its own values. On failure the array is
// destroyed by hand because out does not own it yet. An empty vector gives an array of length
// zero, not VT_EMPTY.
CComVariant MakeArray(const std::vector<CComVariant>& items) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  if (array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    HRESULT hr = SafeArrayPutElement(array, &i, const_cast<CComVariant*>(&items[static_cast<size_t>(i)]));
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      throw hr;
    }
  }
  CComVariant out;
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = array;
  return out;
}

// The caller's value: a VARIANT passed by reference is read once through,
// and Nothing counts as no value.
CComVariant TakeValue(const VARIANT& given) {
  // VariantCopy duplicates strings and arrays held by value, so the caller may free or change its
  // own VARIANT afterwards.
  CComVariant value;
  if (given.vt == (VT_BYREF | VT_VARIANT) && given.pvarVal != nullptr) {
    ThrowIfFailed(VariantCopy(&value, given.pvarVal));
  } else {
    ThrowIfFailed(VariantCopy(&value, &given));
  }
  // Nothing arrives as a null object pointer. Once cleared to VT_EMPTY it makes put_Field remove
  // the field and AppendValue do nothing.
  if (value.vt == VT_DISPATCH && value.pdispVal == nullptr) value.Clear();
  return value;
}

// Two names are the same when neither sorts before the other, so this test and containers ordered
// by FieldNameLess agree on which names match.
bool SameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return !FieldNameLess()(a, b) && !FieldNameLess()(b, a);
}

}  // namespace

// Compares upper-cased characters one by one and puts the shorter name first when it is a prefix
// of the other: "Date" and "DATE" are equivalent, and "Doc" sorts before "Document".
bool FieldNameLess::operator()(const std::wstring& a, const std::wstring& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    wint_t x = std::towupper(static_cast<wint_t>(a[i])), y = std::towupper(static_cast<wint_t>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// ---- CHVErrorCollection ----

CComPtr<IDispatch> CHVErrorCollection::Create(const std::vector<CComPtr<IDispatch>>& errors) {
  // The reference is taken before the rows are set, so the new list has an owner if copying the
  // rows throws. The list gets its own copy of the vector, and later changes to errors do not
  // reach it.
  CHVErrorCollection* list = CreateCollectionObject<CHVErrorCollection>();
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->SetRows(std::make_shared<Rows>(errors));
  return dispatch;
}

// ---- creation ----

CHVFieldData::CHVFieldData() { TraceA("CHVFieldData::CHVFieldData"); }
CHVFieldData::~CHVFieldData() { TraceA("CHVFieldData::~CHVFieldData"); }

// Builds the object for a live entry. entry_ holds a reference to the entry, which GetObjectUrl
// later asks for its path, and the entry's lock is passed on to the new object.
CComPtr<IDispatch> CHVFieldData::CreateForDispatch(IHVHasEntryLock& entry, bool preloadAllFields) {
  TraceA("CHVFieldData::CreateForDispatch");
  CComObject<CHVFieldData>* object = nullptr;
  ThrowIfFailed(CComObject<CHVFieldData>::CreateInstance(&object));
  // CreateInstance returns an object whose reference count is zero. Taking the dispatch pointer
  // first means that a throw further down releases the object instead of leaking it.
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->InheritConnection(entry);
  CComQIPtr<IHVHasTemplate> owner(entry.GetSelfDispatch());
  if (!owner) throw static_cast<HRESULT>(E_NOINTERFACE);
  object->entry_ = owner;
  CComPtr<IHVLock> lock;
  HRESULT hr = entry.get_HVSOLock(&lock);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->put_HVSOLock(lock);
  object->preloadAllFields_ = preloadAllFields;
  return dispatch;
}

// No lock and no entry_ are set here. A non-null version_ is what marks the object as belonging to
// a version: IsIdentified then needs no lock, and CheckWritable refuses changes.
CComPtr<IDispatch> CHVFieldData::CreateForVersion(IHVObjectImpl& version, LONG entryId, LONG versionNumber) {
  TraceA("CHVFieldData::CreateForDispatch");
  CComObject<CHVFieldData>* object = nullptr;
  ThrowIfFailed(CComObject<CHVFieldData>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->InheritConnection(version);
  object->version_ = version.GetSelfDispatch();
  object->versionEntryId_ = entryId;
  object->versionNumber_ = versionNumber;
  return dispatch;
}

// ---- object hooks ----

bool CHVFieldData::IsIdentified() {
  if (version_) return true;
  return lockObject() != nullptr && IsLockTrusted();
}

// A version is addressed by its two numbers: for entry 12, version 3, the segments 12 and 3 are
// appended. An entry is asked for its full path on every call, since the path is not kept here.
HttpUrlHvso CHVFieldData::GetObjectUrl() {
  if (!IsIdentified()) throw kHrNotIdentified;
  if (version_) {
    HttpUrlHvso url(L"/+HV/version");
    url.AppendSegment(std::to_wstring(versionEntryId_));
    url.AppendSegment(std::to_wstring(versionNumber_));
    return url;
  }
  if (!entry_) throw kHrNotIdentified;
  CComBSTR path;
  HRESULT hr = entry_->get_FullPath(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return HttpUrlEntryPath(path.m_str);
}

// The reply's record is read as one property (ReadProperty), so that it
// counts as loaded only once all of it has been read.
ULONG CHVFieldData::GetElementId() { return 0; }

// Must run before any state is touched, as it does in SetFieldValue and put_Template, so that a
// refused write on a version leaves nothing half changed.
void CHVFieldData::CheckWritable() {
  if (version_) throw kHrActionNotPermitted;
}

// Asks for the field values and, unless the caller has set a template that is still unsent, for
// the template too; leaving it out keeps a load from replacing the caller's choice. With
// preloadAllFields_ the request adds kIdPsetEx, from which ReadProperty builds the template
// without a lookup by name.
void CHVFieldData::GetPropertiesFromServer(PropVal::List& pending, RequestContext& context) {
  TraceA("CHVFieldData::GetPropertiesFromServer");
  PropVal::List headers = pending;
  // Depth 0 asks for the resource itself and not for its children, so the reply must hold exactly
  // one row.
  headers.emplace_back(kHeaderDepth, CComBSTR(L"0"));
  auto body = std::make_shared<PropVal>(kIdPropFind, kKindElement);
  body->AddChild(PropVal(kIdHvProps, kKindElement));
  if (!templateChanged_) {
    PropVal prop(kIdProp, kKindElement);
    prop.AddChild(PropVal(kIdPset, kKindElement));
    if (preloadAllFields_) prop.AddChild(PropVal(kIdPsetEx, kKindElement));
    body->AddChild(prop);
  }
  context.tree = body;
  GetSession(false)->SendRequest(L"PROPFIND", GetObjectUrl(), headers, context, 0);
  // Checked before any cached value is dropped, so a malformed reply leaves values_ as it was.
  if (!context.tree || context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1) throw kHrBadResponse;
  // The row is copied out because it lives inside the tree that context.tree is about to let go.
  std::shared_ptr<PropVal> record = std::make_shared<PropVal>(context.tree->children->front());
  if (record->id != kIdReplyRow) throw kHrBadResponse;
  context.tree = record;
  // Values the caller changed and has not sent survive the load.
  for (auto it = values_.begin(); it != values_.end();) {
    if (changed_.count(it->first) == 0) {
      // erase returns the next iterator; the erased one must not be advanced.
      it = values_.erase(it);
    } else {
      ++it;
    }
  }
}

// Handles the whole row by calling itself for each property and child, and returns false for an id
// it does not know. The fields and the template may come in either order, because both branches
// merge the template's names into the list.
bool CHVFieldData::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kIdReplyRow:
      for (const auto* list : {record.properties.get(), record.children.get()}) {
        if (list == nullptr) continue;
        for (const PropVal& part : *list) {
          // An error value stands in place of a part. Errors of named fields are kept by
          // HandlePropertyError; for other parts a failure code, which is negative, ends the load
          // and a non-negative one is skipped.
          if (part.value.vt == VT_ERROR) {
            if (!HandlePropertyError(part) && part.value.scode < 0) throw static_cast<HRESULT>(part.value.scode);
            continue;
          }
          ReadProperty(part);
        }
      }
      return true;
    case kIdHref: return true;
    case kIdHvProps: ReadFields(record); return true;
    case kIdPset: ReadTemplate(record); return true;
    case kIdPsetEx: {
      if (record.GetChildCount() == 0) return true;
      PropVal row = record;
      // The copy is relabelled so that the template is created from it as from a kIdPset row;
      // record itself is const.
      row.id = kIdPset;
      CComQIPtr<IHVTemplate> made(CHVTemplate::CreateForDispatch(*this, row));
      if (made) {
        template_ = made;
        MergeTemplate(template_);
      }
      return true;
    }
    default: return false;
  }
}

// Stores the error VARIANT as the field's value. One unreadable field therefore does not fail the
// load, and FieldValue throws the code when that field is asked for.
bool CHVFieldData::HandlePropertyError(const PropVal& record) {
  if (record.id != kIdField || record.name == nullptr) return false;
  values_[Text(record.name)] = record.value;
  return true;
}

void CHVFieldData::ReadFields(const PropVal& fields) {
  if (fields.children) {
    for (const PropVal& field : *fields.children) {
      if (field.id != kIdHvProp || field.GetChildCount() == 0) continue;
      const PropVal* name = Find(field, kIdName, true);
      if (!IsString(name)) throw kHrBadResponse;
      std::wstring key = Text(name->value.bstrVal);
      // A value still waiting to be sent wins over the one from the server.
      if (changed_.count(key) != 0) continue;
      const PropVal* letter = Find(field, kIdPropType, false);
      const PropVal* flags = Find(field, kIdPropFlags, false);
      if (!IsString(letter) || flags == nullptr || flags->value.vt != VT_UI4) throw kHrBadResponse;
      // The flags are recorded even when no value follows, so a field can have flags and no known
      // type; SetFieldValue checks for both.
      flags_[key] = flags->value.ulVal;
      std::wstring letterText = Text(letter->value.bstrVal);
      size_t at = 0;
      if (field.FindChild(kIdPropVal, &at)) {
        CComVariant value;
        // A type learned earlier goes in as the starting value, and whatever ConvertFieldText
        // leaves there is stored.
        LONG type = types_.count(key) ? types_[key] : 0;
        ConvertFieldText(letterText.c_str(), (*field.children)[at], &value, &type);
        values_[key] = value;
        types_[key] = type;
        AddToNameList(key);
      } else if (field.FindChild(kIdPropVals, &at) && (*field.children)[at].GetChildCount() != 0) {
        // One type variable serves all the values, so what the first conversion leaves in it is
        // handed to the next. A single value still becomes an array of one element.
        std::vector<CComVariant> items;
        LONG type = 0;
        for (const PropVal& v : *(*field.children)[at].children) {
          CComVariant item;
          ConvertFieldText(letterText.c_str(), v, &item, &type);
          items.push_back(std::move(item));
        }
        values_[key] = MakeArray(items);
        types_[key] = type;
        AddToNameList(key);
      }
    }
  }
  // The loop may have added names behind the list; merging again puts the template's fields back
  // in front.
  if (template_) MergeTemplate(template_);
}

// Forgets the earlier template first, so a record with a missing or empty name means that there is
// none.
void CHVFieldData::ReadTemplate(const PropVal& record) {
  templateName_.Empty();
  templateChanged_ = false;
  template_.Release();
  const PropVal* name = Find(record, kIdName, true);
  if (!IsString(name) || SysStringLen(name->value.bstrVal) == 0) return;
  templateName_ = name->value.bstrVal;
  // The full template was requested along with this record as kIdPsetEx. If template_ is still
  // null when it is needed, TemplateObject looks it up by name.
  if (preloadAllFields_) return;
  CComPtr<IDispatch> found;
  HRESULT hr = Repository()->GetTemplateByName(templateName_, &found);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  template_ = CComQIPtr<IHVTemplate>(found);
  if (template_) MergeTemplate(template_);
}

// Builds one PROPPATCH from the two given lists, the changed values and the removals, and sends
// nothing when there are none. The first list becomes the properties of the prop element, the
// second its children, and the fields are added after those.
void CHVFieldData::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List&,
                                          std::shared_ptr<PropVal>&) {
  TraceA("CHVFieldData::SendPropertiesToServer");
  const bool lists = (first && !first->empty()) || (second && !second->empty());
  if (!lists && changed_.empty() && removed_.empty()) return;
  PropVal root(kIdPropertyUpdate, kKindElement);
  PropVal prop(kIdProp, kKindElement);
  if (first) prop.properties = std::make_shared<PropVal::List>(*first);
  if (second) prop.children = std::make_shared<PropVal::List>(*second);
  // A value that goes out as an empty element (an empty string of a field
  // that is no string) erases the server's value: it reads as no value
  // once it is sent.  A date of 0 is not sent at all and stays as it is.
  std::vector<std::wstring> cleared;
  for (const std::wstring& name : changed_) {
    const CComVariant& value = values_[name];
    const LONG type = types_.count(name) ? types_[name] : 0;
    PropVal field(kIdField, kKindNone);
    field.name = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    if (field.name == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    // Each element of a multi-valued field goes out as its own child: the values 1 and 2 give one
    // field with two kIdV children. A BLOB is an array as well but counts as one value. Elements
    // for which FormatFieldValue returns false are left out.
    if (IsValueArray(value) && type != FIELD_TYPE_BLOB) {
      for (const CComVariant& item : Elements(value)) {
        PropVal v(kIdV, kKindNone);
        if (FormatFieldValue(item, v, type, false)) field.AddChild(std::move(v));
      }
      prop.AddChild(std::move(field));
    } else if (FormatFieldValue(value, field, type, false)) {
      if (field.value.vt == VT_EMPTY && !IsEmptyValue(value)) cleared.push_back(name);
      prop.AddChild(std::move(field));
    }
  }
  if (prop.GetPropertyCount() != 0 || prop.GetChildCount() != 0) {
    PropVal set(kIdSet, kKindElement);
    set.AddChild(std::move(prop));
    root.AddChild(std::move(set));
  }
  // Removals travel in the same request as the new values, in a block of their own that carries
  // names without values.
  if (!removed_.empty()) {
    PropVal removal(kIdProp, kKindElement);
    for (const std::wstring& name : removed_) {
      PropVal field(kIdField, kKindNone);
      field.name = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
      if (field.name == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      removal.AddChild(std::move(field));
    }
    PropVal remove(kIdRemove, kKindElement);
    remove.AddChild(std::move(removal));
    root.AddChild(std::move(remove));
  }
  if (root.GetChildCount() != 0) {
    if (!IsIdentified()) throw kHrNotIdentified;
    PropVal::List headers;
    if (lockObject() != nullptr) {
      CComBSTR token;
      HRESULT hr = lockObject()->get_Token(&token);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // The WebDAV If header wants the lock token in parentheses, so a token T goes out as (T).
      // Without a lock, or with an empty token, the header is omitted.
      if (token.Length() != 0) {
        std::wstring value = L"(" + Text(token) + L")";
        headers.emplace_back(tag_ids::kHeaderIf, CComBSTR(value.c_str()));
      }
    }
    RequestContext context;
    context.tree = std::make_shared<PropVal>(std::move(root));
    GetSession(false)->SendRequest(L"PROPPATCH", GetObjectUrl(), headers, context, 0);
    // Runs before the reply is checked, so that the refused fields can be read through
    // get_BadFieldValues even if the check throws.
    CollectBadValues(context.tree.get());
    if (context.tree) CheckMultiStatusReply(*context.tree);
    templateChanged_ = false;
  }
  // Reached only when nothing above has thrown. After a failed save changed_ and removed_ keep
  // their names, and the next save sends them again.
  changed_.clear();
  for (const std::wstring& name : cleared) values_[name].Clear();
  // The key stays in values_ with VT_EMPTY, so a removed field reads as empty without another
  // load.
  for (const std::wstring& name : removed_) values_[name].Clear();
  removed_.clear();
}

void CHVFieldData::CollectBadValues(const PropVal* reply) {
  // The list describes the latest request alone; it is emptied even when the reply is null or of
  // another kind.
  badValues_.clear();
  if (reply == nullptr || reply->id != kIdMultiStatus || reply->GetChildCount() == 0) return;
  for (const PropVal& row : *reply->children) {
    if (row.id != kIdReplyRow || !row.children) continue;
    for (const PropVal& field : *row.children) {
      // A multistatus reply can carry a result for each field. Listed are those with a nonzero
      // error code, except fields that report kHrDependencyFailed.
      if (field.id != kIdField || field.value.vt != VT_ERROR || field.value.scode == 0 ||
          field.value.scode == kHrDependencyFailed)
        continue;
      std::vector<std::wstring> arguments;
      size_t at = 0;
      if (field.FindProperty(kIdErrorString, &at) && (*field.properties)[at].value.vt == VT_BSTR)
        arguments = FormatErrorTemplate(Text((*field.properties)[at].value.bstrVal));
      badValues_.push_back(
          CHVErrorObject::CreateForDispatch(SysAllocString(field.name ? field.name : L""), field.value.scode, arguments));
    }
  }
}

// ---- helpers ----

template <class Body>
HRESULT CHVFieldData::Member(const char* name, Body&& body) {
  // Runs the body inside GuardComMethod, because the helpers report failure by throwing and an
  // exception must not cross a COM boundary.
  TraceA("CHVFieldData::%s", name);
  return GuardComMethod(IID_IHVFieldData, std::forward<Body>(body));
}

// Serves methods with an out parameter. A null pointer is refused before the body runs, and the
// result is zeroed first, so a failing call leaves a defined 0, null or VARIANT_FALSE.
template <class T, class Body>
HRESULT CHVFieldData::OutMember(const char* name, T* result, Body&& body) {
  TraceA("CHVFieldData::%s", name);
  if (result == nullptr) return E_POINTER;
  *result = T{};
  return GuardComMethod(IID_IHVFieldData, std::forward<Body>(body));
}

void CHVFieldData::RequireIdentified() {
  if (!IsIdentified()) throw kHrNotIdentified;
}

// Must come before names_ is read or indexed. The fields are loaded as a unit, under the id of the
// whole row.
void CHVFieldData::EnsureLoaded() { EnsurePropertyLoaded(kIdReplyRow); }

// A linear search, because names_ is kept in display order and not sorted.
std::vector<std::wstring>::iterator CHVFieldData::FindListed(const std::wstring& name) {
  return std::find_if(names_.begin(), names_.end(), [&](const std::wstring& listed) { return SameIgnoringCase(listed, name); });
}

// The first spelling stays: with "Date" listed, adding "DATE" changes nothing. New names go to the
// end, so existing indices do not move.
void CHVFieldData::AddToNameList(const std::wstring& name) {
  if (FindListed(name) == names_.end()) names_.push_back(name);
}

// Indices start at 1: with three names, 1 to 3 are valid and 0 or 4 throws. MergeTemplate can
// reorder the list, so an index may mean another field after a load or a change of template.
std::wstring CHVFieldData::NameAt(LONG index) {
  EnsureLoaded();
  if (index < 1 || index > static_cast<LONG>(names_.size())) throw kHrNoSuchField;
  return names_[static_cast<size_t>(index - 1)];
}

CComPtr<IHVDatabase> CHVFieldData::Repository() {
  CComPtr<IHVDatabase> repository = GetDatabase();
  if (!repository) throw kHrNotIdentified;
  return repository;
}

// Rejects a name that cannot be valid before asking the repository, and treats a found object
// without IHVTemplateField as a bad reply.
CComPtr<IHVTemplateField> CHVFieldData::LookUpField(const std::wstring& name) {
  if (name.empty() || name.size() > kMaxFieldName) throw kHrInvalidObjectName;
  CComPtr<IDispatch> found;
  HRESULT hr = Repository()->GetTemplateFieldByName(CComBSTR(name.c_str()), &found);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CComQIPtr<IHVTemplateField> field(found);
  if (!field) throw kHrBadResponse;
  return CComPtr<IHVTemplateField>(field);
}

void CHVFieldData::RegisterFieldInfo(const std::wstring& name, LONG type, ULONG flags) {
  types_[name] = type;
  flags_[name] = flags;
}

// Returns the name as the field object itself spells it and files type and flags under that
// spelling. Multi-valued is bit 0 of the flags, the bit SetFieldValue tests.
void CHVFieldData::RegisterFieldInfo(IHVTemplateField* field, std::wstring* name) {
  CComBSTR text;
  Field_Type type = FIELD_TYPE_UNKNOWN;
  VARIANT_BOOL multi = VARIANT_FALSE;
  HRESULT hr = field->get_Name(&text);
  if (SUCCEEDED(hr)) hr = field->get_Type(&type);
  if (SUCCEEDED(hr)) hr = field->get_MultiValued(&multi);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  *name = Text(text);
  RegisterFieldInfo(*name, type, multi == VARIANT_TRUE ? 1u : 0u);
}

// Only marks the removal, which goes out with the next save; the name stays in names_. The listed
// spelling is used, and a name that is not listed is ignored without an error. Dropping the name
// from changed_ keeps one save from both setting and removing it.
void CHVFieldData::RemoveFieldNamed(const std::wstring& name) {
  EnsureLoaded();
  auto listed = FindListed(name);
  if (listed == names_.end()) return;
  removed_.insert(*listed);
  changed_.erase(*listed);
}

// Central write path for put and append. The value is brought into the shape the field needs, an
// array for a multi-valued field and one value otherwise, before values_ is touched, so a failed
// lookup or conversion leaves the stored value alone. Nothing is sent from here.
void CHVFieldData::SetFieldValue(const VARIANT& given, const std::wstring& name, bool append) {
  CheckWritable();
  // Appending extends the stored values, so they must be loaded first. A plain set replaces them
  // and needs no load.
  if (append) EnsureLoaded();
  if (IsEmptyValue(given)) {
    if (!append) RemoveFieldNamed(name);
    return;
  }
  // Type and flags decide how the value is converted and stored. The repository is asked when
  // either is missing, and the answer is kept for the next call.
  if (types_.count(name) == 0 || flags_.count(name) == 0) {
    CComPtr<IHVTemplateField> field = LookUpField(name);
    Field_Type type = FIELD_TYPE_UNKNOWN;
    VARIANT_BOOL multi = VARIANT_FALSE;
    LONG id = 0;
    HRESULT hr = field->get_Type(&type);
    if (SUCCEEDED(hr)) hr = field->get_MultiValued(&multi);
    if (SUCCEEDED(hr)) hr = field->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    RegisterFieldInfo(name, type, multi == VARIANT_TRUE ? 1u : 0u);
  }
  const LONG type = types_[name];
  const bool multi = (flags_[name] & 1u) != 0;
  const VARTYPE target = TargetType(type);
  CComVariant value(given);
  auto stored = values_.find(name);
  const bool storedArray = stored != values_.end() && IsValueArray(stored->second);
  if (!multi) {
    if (append) throw kHrNotMultiValued;
    // A single-valued field accepts an array if at most one element is left without the empty
    // ones: VT_EMPTY, 5, VT_NULL stores 5, while 5 and 6 throw kHrNotMultiValued. A BLOB keeps its
    // array.
    if (IsValueArray(value) && type != FIELD_TYPE_BLOB) {
      std::vector<CComVariant> items = Compacted(value);
      if (items.size() > 1) throw kHrNotMultiValued;
      value = items.empty() ? CComVariant() : items.front();
    }
    // A string is stored as given, whatever the field's type.
    if (value.vt != VT_BSTR) ConvertInPlace(value, target);
    values_[name] = value;
  } else if (!IsValueArray(value)) {
    if (append && storedArray) {
      // Empty elements are dropped from the stored array before the new value goes to its end: 1,
      // VT_NULL plus 2 becomes 1, 2.
      std::vector<CComVariant> items = Compacted(stored->second);
      items.push_back(value);
      values_[name] = MakeArray(items);
    } else {
      // Covers a plain set, and an append where no array is stored yet; both end in an array of
      // one element.
      if (value.vt != VT_BSTR) ConvertInPlace(value, target);
      values_[name] = MakeArray({value});
    }
  } else {
    std::vector<CComVariant> items = Compacted(value);
    // An array with nothing but empty elements changes nothing, neither values_ nor changed_.
    if (items.empty()) return;
    // Strings are converted like other elements unless HasTokenCharacters holds for them: for a
    // FIELD_TYPE_LONG field an element "5" becomes a VT_UI4 of 5.
    for (CComVariant& item : items)
      if (item.vt != target && !(item.vt == VT_BSTR && HasTokenCharacters(item.bstrVal))) ConvertInPlace(item, target);
    if (append && storedArray) {
      std::vector<CComVariant> all = Compacted(stored->second);
      all.insert(all.end(), items.begin(), items.end());
      items = std::move(all);
    }
    values_[name] = MakeArray(items);
  }
  // Marks the value for the next save and takes back a removal still pending under this name, so
  // that the new value is not sent together with a request to remove it.
  changed_.insert(name);
  AddToNameList(name);
  removed_.erase(name);
}

// A field without a stored value gives VT_EMPTY and no error. An error stored by
// HandlePropertyError is thrown here; a stored code that is not a failure becomes E_FAIL, so the
// caller never sees success for it.
CComVariant CHVFieldData::FieldValue(const std::wstring& name) {
  RequireIdentified();
  EnsureLoaded();
  auto it = values_.find(name);
  if (it == values_.end()) return CComVariant();
  if (it->second.vt == VT_ERROR) throw static_cast<HRESULT>(FAILED(it->second.scode) ? it->second.scode : E_FAIL);
  return it->second;
}

// Puts the template's fields first, in template order, and the names that are not in it behind
// them in their old order: with A and X listed, a template of B and A gives B, A, X. Types and
// flags are refreshed from the template on the way. names_ is replaced only at the end, so a
// failure leaves the list as it was.
void CHVFieldData::MergeTemplate(IHVTemplate* templ) {
  LONG count = 0;
  HRESULT hr = templ->get_Count(&count);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  std::vector<std::wstring> merged;
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> item;
    hr = templ->get_Item(i, &item);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComQIPtr<IHVTemplateField> field(item);
    if (!field) continue;
    std::wstring name;
    RegisterFieldInfo(field, &name);
    merged.push_back(name);
  }
  for (const std::wstring& old : names_) {
    bool listed = std::any_of(merged.begin(), merged.end(), [&](const std::wstring& n) { return SameIgnoringCase(n, old); });
    if (!listed) merged.push_back(old);
  }
  names_ = std::move(merged);
}

// Looks the template up by name when only its name is known. The returned pointer is owned by
// template_ and borrowed by the caller, so it must not be kept across a load or put_Template.
IHVTemplate* CHVFieldData::TemplateObject() {
  EnsureLoaded();
  if (!template_ && templateName_.Length() != 0) {
    // A template that cannot be found is reported, never shown as none.
    CComPtr<IDispatch> found;
    HRESULT hr = Repository()->GetTemplateByName(templateName_, &found);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    template_ = CComQIPtr<IHVTemplate>(found);
  }
  return template_;
}

// Collects the names in values_ that the template does not contain, ignoring case; without a
// template that is every name there. The order is that of values_ and not of names_, so these
// indices are unrelated to the ones NameAt takes.
std::vector<std::wstring> CHVFieldData::SupplementalNames() {
  EnsureLoaded();
  std::set<std::wstring, FieldNameLess> inTemplate;
  if (IHVTemplate* templ = TemplateObject()) {
    LONG count = 0;
    HRESULT hr = templ->get_Count(&count);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> item;
      hr = templ->get_Item(i, &item);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      CComQIPtr<IHVTemplateField> field(item);
      if (!field) continue;
      CComBSTR name;
      hr = field->get_Name(&name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      inTemplate.insert(Text(name));
    }
  }
  std::vector<std::wstring> out;
  for (const auto& [name, value] : values_)
    if (inTemplate.count(name) == 0) out.push_back(name);
  return out;
}

// A field of known type is built from the cached type and flags, without asking the repository for
// it. An unknown one is looked up under the same length rule as in LookUpField.
CComPtr<IDispatch> CHVFieldData::FieldObjectNamed(const std::wstring& name) {
  EnsureLoaded();
  if (types_.count(name) == 0) {
    if (name.empty() || name.size() > kMaxFieldName) throw kHrInvalidObjectName;
    CComPtr<IDispatch> found;
    HRESULT hr = Repository()->GetTemplateFieldByName(CComBSTR(name.c_str()), &found);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return found;
  }
  PropVal row(kIdHvProp, kKindElement);
  PropVal named(kIdName, kKindText);
  named.SetString(name.c_str());
  row.AddProperty(std::move(named));
  PropVal type(kIdPropType, VT_I4);
  type.value.vt = VT_I4;
  type.value.lVal = types_[name];
  row.AddProperty(std::move(type));
  // Unknown flags are left out of the row rather than sent in as 0.
  if (flags_.count(name) != 0) {
    PropVal flags(kIdPropFlags, VT_UI4);
    flags.value.vt = VT_UI4;
    flags.value.ulVal = flags_[name];
    row.AddProperty(std::move(flags));
  }
  return CHVTemplateField::CreateForDispatch(*this, row);
}

// A null object, or one that is no template field, is refused with E_INVALIDARG. typed is optional
// and receives the field interface for callers that need more than the name.
std::wstring CHVFieldData::ObjectName(IDispatch* object, CComPtr<IHVTemplateField>* typed) {
  CComQIPtr<IHVTemplateField> field(object);
  if (!field) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR name;
  HRESULT hr = field->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (typed != nullptr) *typed = field;
  return Text(name);
}

// ---- IHVFieldData ----

// A member that answers through the by-name member of the field that
// `field` names.
template <class Name, class Call>
HRESULT CHVFieldData::Forward(const char* name, Name&& field, Call&& call) {
  // The name is resolved inside the guard because field() may throw, for example on a bad index.
  // The by-name member returns a failure as an HRESULT, which is thrown again here so that this
  // method reports it too.
  return Member(name, [&]() -> HRESULT {
    CComBSTR text(field().c_str());
    HRESULT hr = call(text.m_str);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return hr;
  });
}

HRESULT CHVFieldData::get_Field(BSTR Field, VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Initialized before the guard so that the caller gets a valid VT_EMPTY even when the read
  // fails.
  VariantInit(pVal);
  return Member("get_Field", [&]() -> HRESULT {
    CComVariant value = FieldValue(Text(Field));
    return value.Detach(pVal);
  });
}

HRESULT CHVFieldData::put_Field(BSTR Field, VARIANT newVal) {
  return Member("put_Field", [&]() -> HRESULT {
    SetFieldValue(TakeValue(newVal), Text(Field), false);
    return S_OK;
  });
}

HRESULT CHVFieldData::AppendValue(BSTR Field, VARIANT newVal) {
  return Member("AppendValue", [&]() -> HRESULT {
    SetFieldValue(TakeValue(newVal), Text(Field), true);
    return S_OK;
  });
}

HRESULT CHVFieldData::get_FieldByIndex(LONG Index, VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return Forward("get_FieldByIndex", [&] { return NameAt(Index); }, [&](BSTR name) { return get_Field(name, pVal); });
}

HRESULT CHVFieldData::put_FieldByIndex(LONG Index, VARIANT newVal) {
  return Forward("put_FieldByIndex", [&] { return NameAt(Index); }, [&](BSTR name) { return put_Field(name, newVal); });
}

HRESULT CHVFieldData::AppendValueByIndex(LONG Index, VARIANT newVal) {
  return Forward("AppendValueByIndex", [&] { return NameAt(Index); }, [&](BSTR name) { return AppendValue(name, newVal); });
}

HRESULT CHVFieldData::get_Template(IDispatch** pVal) {
  return OutMember("get_Template", pVal, [&]() -> HRESULT {
    RequireIdentified();
    // QueryInterface adds the reference that the caller has to release. Without a template the
    // result stays null and the call still succeeds.
    if (IHVTemplate* templ = TemplateObject()) ThrowIfFailed(templ->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal)));
    return S_OK;
  });
}

// Passing null clears the template. The change is staged through SetBstrProperty and goes to the
// server with the next save.
HRESULT CHVFieldData::put_Template(IDispatch* newVal) {
  return Member("put_Template", [&]() -> HRESULT {
    CheckWritable();
    CComQIPtr<IHVTemplate> templ(newVal);
    CComBSTR name;
    if (templ) {
      HRESULT hr = templ->get_Name(&name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // Merged before template_ is replaced, so a failure while reading the new template keeps the
      // old one. Names of the old template stay in the list behind the new ones.
      MergeTemplate(templ);
    }
    template_ = templ;
    templateName_ = name;
    HRESULT hr = SetBstrProperty(nullptr, name.m_str, kIdPset, false);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Set last, once the name has been staged. From here on loads leave the template out of their
    // request until a save has gone through.
    templateChanged_ = true;
    return S_OK;
  });
}

HRESULT CHVFieldData::get_Entry(IDispatch** pVal) {
  return OutMember("get_Entry", pVal, [&]() -> HRESULT {
    // entry_ is set for a live entry and version_ for a version. Both are widened to IUnknown so
    // that one QueryInterface serves either.
    IUnknown* owner = entry_ ? static_cast<IUnknown*>(entry_.p) : static_cast<IUnknown*>(version_.p);
    if (owner == nullptr) throw kHrNotIdentified;
    return owner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

HRESULT CHVFieldData::get_FieldCount(LONG* pVal) {
  return OutMember("get_FieldCount", pVal, [&]() -> HRESULT {
    EnsureLoaded();
    *pVal = static_cast<LONG>(names_.size());
    return S_OK;
  });
}

HRESULT CHVFieldData::get_FieldName(LONG Index, BSTR* pVal) {
  return OutMember("get_FieldName", pVal, [&]() -> HRESULT {
    *pVal = CComBSTR(NameAt(Index).c_str()).Detach();
    return S_OK;
  });
}

HRESULT CHVFieldData::get_FieldAsString(BSTR Field, BSTR* pVal) {
  return OutMember("get_FieldAsString", pVal, [&]() -> HRESULT {
    EnsureLoaded();
    CComVariant value = FieldValue(Text(Field));
    FieldDisplayText(value, pVal);
    return S_OK;
  });
}

HRESULT CHVFieldData::get_FieldByIndexAsString(LONG Index, BSTR* pVal) {
  return Forward("get_FieldByIndexAsString", [&] { return NameAt(Index); }, [&](BSTR name) { return get_FieldAsString(name, pVal); });
}

HRESULT CHVFieldData::get_FieldType(BSTR Field, Field_Type* pVal) {
  return OutMember("get_FieldType", pVal, [&]() -> HRESULT {
    EnsureLoaded();
    std::wstring name = Text(Field);
    auto known = types_.find(name);
    if (known != types_.end()) {
      *pVal = static_cast<Field_Type>(known->second);
      return S_OK;
    }
    CComPtr<IHVTemplateField> field = LookUpField(name);
    // The type is filed under the field's own spelling, which may differ from the caller's, so it
    // is read back by listed and not by name.
    std::wstring listed;
    RegisterFieldInfo(field, &listed);
    *pVal = static_cast<Field_Type>(types_[listed]);
    return S_OK;
  });
}

HRESULT CHVFieldData::get_FieldTypeByIndex(LONG Index, Field_Type* pVal) {
  return Forward("get_FieldTypeByIndex", [&] { return NameAt(Index); }, [&](BSTR name) { return get_FieldType(name, pVal); });
}

HRESULT CHVFieldData::RemoveField(BSTR Field) {
  return Member("RemoveField", [&]() -> HRESULT {
    RemoveFieldNamed(Text(Field));
    return S_OK;
  });
}

HRESULT CHVFieldData::RemoveFieldByIndex(LONG Index) {
  return Member("RemoveFieldByIndex", [&]() -> HRESULT {
    RemoveFieldNamed(NameAt(Index));
    return S_OK;
  });
}

HRESULT CHVFieldData::get_FieldObject(BSTR Field, IDispatch** pVal) {
  return OutMember("get_FieldObject", pVal, [&]() -> HRESULT {
    *pVal = FieldObjectNamed(Text(Field)).Detach();
    return S_OK;
  });
}

HRESULT CHVFieldData::get_FieldObjectByIndex(LONG Index, IDispatch** pVal) {
  return OutMember("get_FieldObjectByIndex", pVal, [&]() -> HRESULT {
    *pVal = FieldObjectNamed(NameAt(Index)).Detach();
    return S_OK;
  });
}

HRESULT CHVFieldData::get_SupplementalFieldCount(LONG* pVal) {
  return OutMember("get_SupplementalFieldCount", pVal, [&]() -> HRESULT {
    *pVal = static_cast<LONG>(SupplementalNames().size());
    return S_OK;
  });
}

HRESULT CHVFieldData::get_SupplementalField(LONG Index, IDispatch** pVal) {
  return OutMember("get_SupplementalField", pVal, [&]() -> HRESULT {
    // The list is computed anew on each call, so walking all supplemental fields by index rebuilds
    // it every time. Indices start at 1.
    std::vector<std::wstring> names = SupplementalNames();
    if (Index < 1 || Index > static_cast<LONG>(names.size())) throw kHrIndexOutOfRange;
    *pVal = FieldObjectNamed(names[static_cast<size_t>(Index - 1)]).Detach();
    return S_OK;
  });
}

HRESULT CHVFieldData::get_IsSupplementalField(BSTR FieldName, VARIANT_BOOL* pVal) {
  return OutMember("get_IsSupplementalField", pVal, [&]() -> HRESULT {
    // OutMember has already set the result to VARIANT_FALSE, so only a match needs to write it.
    std::wstring name = Text(FieldName);
    for (const std::wstring& supplemental : SupplementalNames())
      if (SameIgnoringCase(supplemental, name)) *pVal = VARIANT_TRUE;
    return S_OK;
  });
}

HRESULT CHVFieldData::get_FieldByObjectAsString(IDispatch* Field, BSTR* pVal) {
  return Forward("get_FieldByObjectAsString", [&] { return ObjectName(Field, nullptr); }, [&](BSTR name) { return get_FieldAsString(name, pVal); });
}

HRESULT CHVFieldData::get_FieldByObject(IDispatch* Field, VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return Forward("get_FieldByObject", [&] { return ObjectName(Field, nullptr); }, [&](BSTR name) { return get_Field(name, pVal); });
}

// Shared by put_FieldByObject and AppendValueByObject. Type and flags are taken from the field
// object itself, so SetFieldValue finds them registered and needs no repository lookup.
HRESULT CHVFieldData::SetValueByObject(const char* trace, IDispatch* Field, const VARIANT& value, bool append) {
  return Member(trace, [&]() -> HRESULT {
    CComPtr<IHVTemplateField> field;
    // CComPtr overloads the & operator to yield the address of the raw pointer inside it;
    // std::addressof gives the address of the CComPtr itself, which ObjectName expects.
    ObjectName(Field, std::addressof(field));
    std::wstring name;
    RegisterFieldInfo(field, &name);
    SetFieldValue(TakeValue(value), name, append);
    return S_OK;
  });
}

HRESULT CHVFieldData::put_FieldByObject(IDispatch* Field, VARIANT newVal) {
  return SetValueByObject("put_FieldByObject", Field, newVal, false);
}

HRESULT CHVFieldData::AppendValueByObject(IDispatch* Field, VARIANT newVal) {
  return SetValueByObject("AppendValueByObject", Field, newVal, true);
}

// Hands out a copy of the list left by the latest save that sent a request. The list is empty when
// that save had nothing to report.
HRESULT CHVFieldData::get_BadFieldValues(IDispatch** pVal) {
  return OutMember("get_BadFieldValues", pVal, [&]() -> HRESULT {
    RequireIdentified();
    *pVal = CHVErrorCollection::Create(badValues_).Detach();
    return S_OK;
  });
}

// ---- the factory folders and documents call ----

void InstallFieldDataFactory() {
  TemplateFactories().fieldDataOf = [](IHVObjectImpl& entry, bool preloadAllFields) {
    // IHVHasEntryLock is a separate interface of the entry, so it takes a dynamic_cast to reach
    // it. An object without it has no lock to work under and is refused.
    IHVHasEntryLock* lockable = dynamic_cast<IHVHasEntryLock*>(&entry);
    if (lockable == nullptr) throw kHrNotIdentified;
    return CHVFieldData::CreateForDispatch(*lockable, preloadAllFields);
  };
}

namespace {
// The initializer registers the factory during static initialization, before an entry can ask for
// its field data.
const bool installed = (InstallFieldDataFactory(), true);
}  // namespace

OBJECT_ENTRY_AUTO(CLSID_HVFieldData, CHVFieldData)

}  // namespace repoclient
