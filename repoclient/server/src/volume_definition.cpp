/*
 * Describes a volume export by sending its path to the server and sorting the reply into a name,
 * an id, a version and two lists of definitions. CreateForDispatch sets the connection and the
 * path before the first Read, because GetPropertiesFromServer uses both. That method also empties
 * the lists, to which ReadProperty then appends. The lists hold raw records; get_Field and
 * get_Template turn a record into an object on first use and keep it in a parallel vector for
 * later calls.
 */
#include "server/volume_definition.h"

#include "server/metadata_hooks.h"

#include <cwctype>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"
#include "server/object_collection.h"
#include "protocol/self_dispatch.h"

namespace repoclient {

namespace {
constexpr ULONG kVersion = 100023;
constexpr ULONG kPropDefs = 100734;
constexpr ULONG kPropSetDefs = 100735;
constexpr ULONG kPropDef = 100732;
constexpr ULONG kPropSetDef = 100733;

// The value of a leading optional sign and decimal digits after leading
// white space; 0 when there are none.
LONG LeadingInteger(std::wstring_view text) {
  size_t at = 0;
  while (at < text.size() && std::iswspace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    value = value * 10 + (text[at] - L'0');
    // Limiting the value on every digit keeps a long run of digits from overflowing the 64-bit
    // value. The limit is one above the largest LONG so that -2147483648 can still be reached.
    if (value > 0x80000000LL) value = 0x80000000LL;
  }
  if (negative) value = -value;
  // Only a positive value can exceed the range here: "2147483648" becomes 2147483647, while
  // "-9999999999" was already held at -2147483648.
  if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  return static_cast<LONG>(value);
}

// Other variant types are converted to text, and a failed conversion throws. A null BSTR counts as
// empty text.
std::wstring TextOf(const VARIANT& value) {
  if (value.vt == VT_BSTR) return value.bstrVal == nullptr ? std::wstring() : std::wstring(value.bstrVal, SysStringLen(value.bstrVal));
  CComVariant converted;
  ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_BSTR));
  return std::wstring(converted.bstrVal, SysStringLen(converted.bstrVal));
}

void Assign(CComBSTR& field, const VARIANT& value) {
  std::wstring text = TextOf(value);
  field = text.c_str();
  // c_str() is never null, so even empty text gives an allocated BSTR, and a null one here means
  // that the allocation failed.
  if (field.m_str == nullptr) throw E_OUTOFMEMORY;
}
}  // namespace

CHVVolumeDefinition::CHVVolumeDefinition() { TraceA("CHVVolumeDefinition::CHVVolumeDefinition"); }
CHVVolumeDefinition::~CHVVolumeDefinition() { TraceA("CHVVolumeDefinition::~CHVVolumeDefinition"); }

CComPtr<IDispatch> CHVVolumeDefinition::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVVolumeDefinition*>(this));
}

CComPtr<IDispatch> CHVVolumeDefinition::CreateForDispatch(BSTR exportPath, IHVObjectImpl& repository) {
  TraceA("CHVVolumeDefinition::CreateForDispatch");
  CComObject<CHVVolumeDefinition>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVolumeDefinition>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  // CreateInstance returns the object with a reference count of zero. Taking the first reference
  // here lets dispatch free the object if a later step throws.
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(repository);
  object->exportPath_ = exportPath;
  // A null path is accepted as it is; only a failed copy of a real path is an error.
  if (exportPath != nullptr && object->exportPath_.m_str == nullptr) throw E_OUTOFMEMORY;
  // Reading here means the caller receives an object that is already filled, or an error and no
  // object.
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

void CHVVolumeDefinition::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVVolumeDefinition::GetPropertiesFromServer");
  PropVal body(volume_ids::kAttachPath, static_cast<USHORT>(VT_BSTR));
  body.SetBstr(exportPath_);
  // The path travels as the body of the GET. The same context.tree is read as the reply after
  // SendRequest.
  context.tree = std::make_shared<PropVal>(body);
  GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/volxmlquery"), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != volume_ids::kVolInfo) throw kHrBadResponse;
  // Every read describes the whole export: its lists start again.
  fieldDefinitions_.clear();
  templateDefinitions_.clear();
  // The cached objects were made from the old records and must go with them; otherwise
  // get_Field(1) could return an object for a definition that the new reply no longer has.
  fieldObjects_.clear();
  templateObjects_.clear();
}

bool CHVVolumeDefinition::ReadProperty(const PropVal& record) {
  // Appends to the list, so it relies on GetPropertiesFromServer having emptied it. No children
  // leaves the list as it is, and a child of another kind rejects the reply.
  auto readList = [&](ULONG kind, std::vector<PropVal>& list) {
    if (!record.children) return;
    for (const PropVal& child : *record.children) {
      if (child.id != kind) throw kHrBadResponse;
      list.push_back(child);
    }
  };
  switch (record.id) {
    // Nothing is stored for these two; true only reports them as known.
    case volume_ids::kVolInfo:
    case volume_ids::kVolume:
      return true;
    case volume_ids::kName: Assign(name_, record.value); return true;
    case volume_ids::kLocalId: Assign(uniqueId_, record.value); return true;
    case kVersion: {
      std::wstring text = TextOf(record.value);
      size_t dot = text.find(L'.');
      // "3.12" gives 3 and 12, and "3.12.5" gives the same, since parsing stops at the second dot.
      // For "7" there is no dot: substr takes the whole text, the major version becomes 7 and the
      // minor one keeps its value.
      majorVersion_ = LeadingInteger(std::wstring_view(text).substr(0, dot));
      if (dot != std::wstring::npos) minorVersion_ = LeadingInteger(std::wstring_view(text).substr(dot + 1));
      return true;
    }
    case kPropDefs: readList(kPropDef, fieldDefinitions_); return true;
    case kPropSetDefs: readList(kPropSetDef, templateDefinitions_); return true;
    default: return false;
  }
}

// field is a reference because EnsurePropertyLoaded may fill the member during this call; passed
// by value, it would hold the number from before the load.
HRESULT CHVVolumeDefinition::GetVersion(LONG* result, const LONG& field, const char* trace) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return GuardComMethod(IID_IHVVolumeDefinition, [&]() -> HRESULT {
    EnsurePropertyLoaded(kVersion);
    *result = field;
    return S_OK;
  });
}

HRESULT CHVVolumeDefinition::get_MajorVersion(LONG* pVal) {
  return GetVersion(pVal, majorVersion_, "CHVVolumeDefinition::get_MajorVersion");
}
HRESULT CHVVolumeDefinition::get_MinorVersion(LONG* pVal) {
  return GetVersion(pVal, minorVersion_, "CHVVolumeDefinition::get_MinorVersion");
}

HRESULT CHVVolumeDefinition::get_FieldCount(LONG* pVal) {
  TraceA("CHVVolumeDefinition::get_FieldCount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVVolumeDefinition, [&]() -> HRESULT {
    // Counts the raw records, so no field object has to be created first.
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = static_cast<LONG>(fieldDefinitions_.size());
    return S_OK;
  });
}

HRESULT CHVVolumeDefinition::get_TemplateCount(LONG* pVal) {
  TraceA("CHVVolumeDefinition::get_TemplateCount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVVolumeDefinition, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = static_cast<LONG>(templateDefinitions_.size());
    return S_OK;
  });
}

// Serves both lists. Slot i of objects belongs to record i of list, so the two vectors must be
// passed as a matching pair.
HRESULT CHVVolumeDefinition::GetListItem(const std::vector<PropVal>& list, std::vector<CComPtr<IDispatch>>& objects,
                                         DefinitionFactory make, LONG index, IDispatch** result, const char* trace) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVVolumeDefinition, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    // Index counts from 1: with four records, 1 to 4 are valid and 4 uses slot 3. This comes
    // before the factory check, so a bad index is reported as such even if there is no factory.
    if (index < 1 || index > static_cast<LONG>(list.size())) throw kHrIndexOutOfRange;
    if (make == nullptr) return E_NOTIMPL;
    // After a read the vector is empty, and this gives it one null slot per record; later calls
    // change nothing. It must come before the reference below is taken, because resizing can move
    // the elements.
    objects.resize(list.size());
    CComPtr<IDispatch>& object = objects[static_cast<size_t>(index) - 1];
    // Made once per record, so repeated calls return the same object. The caller gets a reference
    // of its own through a temporary copy, and the cached one stays.
    if (!object) object = make(*this, list[static_cast<size_t>(index) - 1]);
    *result = CComPtr<IDispatch>(object).Detach();
    return S_OK;
  });
}

HRESULT CHVVolumeDefinition::get_Field(LONG Index, IDispatch** pVal) {
  // The object is made through a factory hook; while that hook is null, a valid index gives
  // E_NOTIMPL.
  return GetListItem(fieldDefinitions_, fieldObjects_, MetadataFactories().fieldDefinition, Index, pVal,
                     "CHVVolumeDefinition::get_Field");
}
HRESULT CHVVolumeDefinition::get_Template(LONG Index, IDispatch** pVal) {
  return GetListItem(templateDefinitions_, templateObjects_, MetadataFactories().templateDefinition, Index, pVal,
                     "CHVVolumeDefinition::get_Template");
}

HRESULT CHVVolumeDefinition::get_Path(BSTR* pVal) {
  TraceA("CHVVolumeDefinition::get_Path");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolumeDefinition, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    // This is the path handed to CreateForDispatch, not one from the reply. If it was null, the
    // caller gets S_OK with a null BSTR.
    ThrowIfFailed(exportPath_.CopyTo(pVal));
    return S_OK;
  });
}

HRESULT CHVVolumeDefinition::get_Name(BSTR* pVal) {
  TraceA("CHVVolumeDefinition::get_Name");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolumeDefinition, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    ThrowIfFailed(name_.CopyTo(pVal));
    return S_OK;
  });
}

HRESULT CHVVolumeDefinition::get_UniqueID(BSTR* pVal) {
  TraceA("CHVVolumeDefinition::get_UniqueID");
  return GetBstrProperty(uniqueId_.m_str, pVal, volume_ids::kLocalId);
}

HRESULT CHVVolumeDefinition::get_FolderCount(LONG* pVal) {
  TraceA("CHVVolumeDefinition::get_FolderCount");
  // The count is not provided. Zeroing the result gives a caller that ignores the HRESULT a
  // defined value, and a null pointer is tolerated.
  if (pVal != nullptr) *pVal = 0;
  return E_NOTIMPL;
}

HRESULT CHVVolumeDefinition::get_DocumentCount(LONG* pVal) {
  TraceA("CHVVolumeDefinition::get_DocumentCount");
  if (pVal != nullptr) *pVal = 0;
  return E_NOTIMPL;
}

OBJECT_ENTRY_AUTO(CLSID_HVVolumeDefinition, CHVVolumeDefinition)

}  // namespace repoclient
