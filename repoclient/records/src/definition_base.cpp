/*
 * Converts between server property values and plain C++ values, and takes a definition through its
 * life on the server with POST, GET, PUT and DELETE. The shared state is id_ and key_: creation
 * takes the id from the reply, GetObjectUrl prefers it to the key, and deletion clears both. The
 * DefinitionBase methods throw their failures, so COM-facing callers must catch them.
 * FillDefinitionIds reads a whole list but keeps only the ids.
 */
#include "records/definition_base.h"

#include <cwchar>

#include "wire/com_errors.h"
#include "wire/trace.h"

namespace repoclient {

using namespace records_ids;

// A value that is not a string gives an empty text, so callers cannot tell it from an empty
// string. The length comes from the BSTR, which keeps embedded nulls.
std::wstring RecordsText(const PropVal& record) {
  if (record.value.vt != VT_BSTR || record.value.bstrVal == nullptr) return {};
  return std::wstring(record.value.bstrVal, SysStringLen(record.value.bstrVal));
}

LONG RecordsLong(const PropVal& record) {
  const VARIANT& v = record.value;
  switch (v.vt) {
    case VT_I4:
      return v.lVal;
    case VT_UI4:
      return static_cast<LONG>(v.ulVal);
    case VT_I2:
      return v.iVal;
    case VT_UI2:
      return v.uiVal;
    case VT_I8:
      // Keeps the low 32 bits: 4294967301 becomes 5.
      return static_cast<LONG>(v.llVal);
    case VT_BOOL:
      // True becomes -1, the numeric value of VARIANT_TRUE, so compare with 0 and not with 1.
      return v.boolVal != VARIANT_FALSE ? -1 : 0;
    case VT_BSTR: {
      std::wstring text = RecordsText(record);
      // Parsing stops at the first non-digit: "12abc" gives 12, and text without a leading number
      // gives 0.
      return static_cast<LONG>(std::wcstol(text.c_str(), nullptr, 10));
    }
    default:
      return 0;
  }
}

PropVal RecordsTextValue(ULONG id, const std::wstring& text) {
  PropVal p(id, kKindText);
  p.SetString(text.c_str());
  return p;
}

PropVal RecordsLongValue(ULONG id, LONG value) {
  PropVal p(id, kKindI4);
  p.value.vt = VT_I4;
  p.value.lVal = value;
  return p;
}

PropVal RecordsBoolValue(ULONG id, bool value) {
  PropVal p(id, kKindBool);
  p.SetBool(value ? VARIANT_TRUE : VARIANT_FALSE);
  return p;
}

// A null BSTR is a valid empty string in COM, hence the test.
std::wstring RecordsArg(BSTR text) { return text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text)); }

HRESULT RecordsGetText(const std::wstring& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Looks at properties only, not at child elements. The pointer leads into the element's own list,
// so it is valid only while that list is unchanged.
const PropVal* RecordsAttribute(const PropVal& element, ULONG id) {
  size_t at = 0;
  if (element.FindProperty(id, &at)) return &(*element.properties)[at];
  return nullptr;
}

// Children are searched after properties and each match replaces the one before: with a property 5
// and children 7 and 9 of the same id, the result is the 9.
const PropVal* RecordsLast(const PropVal& element, ULONG id) {
  const PropVal* found = nullptr;
  if (element.properties)
    for (const PropVal& p : *element.properties)
      if (p.id == id) found = &p;
  if (element.children)
    for (const PropVal& c : *element.children)
      if (c.id == id) found = &c;
  return found;
}

HttpUrlHvso DefinitionBase::GetObjectUrl() {
  HttpUrlHvso url(path_);
  if (id_ != 0) {
    url.AddQueryParam(L"id", std::to_wstring(id_));
  } else if (!key_.empty()) {
    std::wstring segment = key_;
    // Both characters are swapped in one pass, so "a/b\c" becomes "a\b/c"; two replacements in a
    // row would turn them all into the same character.
    if (swapKeySlashes_)
      for (wchar_t& c : segment) c = c == L'/' ? L'\\' : c == L'\\' ? L'/' : c;
    url.AppendSegment(segment);
  } else {
    throw kHrNotIdentified;
  }
  return url;
}

void DefinitionBase::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  PropVal::List headers;
  GetSession(false)->SendRequest(L"GET", GetObjectUrl(), headers, context, 0);
}

// The change lists are ignored, since the whole element is sent each time.
void DefinitionBase::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&,
                                            std::shared_ptr<PropVal>& reply) {
  // Only a stored definition is sent, to its id URL: the key text's URL may
  // name another definition by now.
  if (!IsConnected()) throw kHrNotIdentified;
  RequestContext context;
  context.tree = std::make_shared<PropVal>(BuildElement());
  PropVal::List headers;
  GetSession(false)->SendRequest(L"PUT", GetObjectUrl(), headers, context, 0);
  if (readsUpdateReply_ && context.tree && context.tree->id == elementId_) reply = context.tree;
}

void DefinitionBase::CreateDefinition(IDispatch* database, BSTR key) {
  if (IsConnected()) throw kHrAlreadyStored;
  HRESULT hr = put_Connection(database);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // Must come before BuildElement, which can write key_ into the body through AddIdAndKey.
  key_ = RecordsArg(key);
  RequestContext context;
  context.tree = std::make_shared<PropVal>(BuildElement());
  PropVal::List headers;
  // Posts to the bare path, because GetObjectUrl would append the new key as a segment.
  GetSession(false)->SendRequest(L"POST", HttpUrlHvso(path_), headers, context, 0);
  if (context.tree) {
    std::wstring message;
    // This is where id_ gets its value, by way of the properties in the reply.
    ReadPropertyTree(*context.tree, message, true);
  }
  // A reply that names no id leaves nothing this object could address.
  if (id_ == 0) throw kHrBadResponse;
}

void DefinitionBase::DeleteDefinition() {
  if (!IsConnected()) throw kHrNotIdentified;
  RequestContext context;
  PropVal::List headers;
  GetSession(false)->SendRequest(L"DELETE", GetObjectUrl(), headers, context, 0);
  // Reached only if the request did not throw, so a delete that throws leaves the object
  // addressable.
  id_ = 0;
  key_.clear();
}

// Returns true when the record was used, so a derived class need only examine the rest. The key's
// property differs between kinds of definition, hence keyId.
bool DefinitionBase::ReadCommon(const PropVal& record, ULONG keyId) {
  if (record.id == kId) {
    id_ = RecordsLong(record);
    return true;
  }
  if (record.id == keyId) {
    key_ = RecordsText(record);
    return true;
  }
  if (record.id == kDescrip) {
    description_ = RecordsText(record);
    return true;
  }
  return false;
}

// An id of 0 is left out, while the key is written even when empty. A class whose element must
// carry a zero id has to add it itself.
void DefinitionBase::AddIdAndKey(PropVal& element, ULONG keyId) {
  if (id_ != 0) element.AddProperty(RecordsLongValue(kId, id_));
  element.AddProperty(RecordsTextValue(keyId, key_));
}

void FillDefinitionIds(IHVHasChildrenImpl<long>& collection, IHVObjectImpl& parent, const wchar_t* path,
                       ULONG elementId) {
  // Emptied before the request, so a failed read leaves no old ids behind.
  collection.removeAllChildren();
  collection.InheritConnection(parent);
  RequestContext context;
  PropVal::List headers;
  collection.GetSession(false)->SendRequest(L"GET", HttpUrlHvso(path), headers, context, 0);
  if (!context.tree || context.tree->id != kCol) throw kHrBadResponse;
  // A list element without children is a valid empty list, unlike a missing or different root,
  // which throws.
  if (!context.tree->children) return;
  for (const PropVal& item : *context.tree->children) {
    if (item.id != elementId) continue;
    if (const PropVal* id = RecordsAttribute(item, kId)) collection.addChild(RecordsLong(*id));
  }
}

}  // namespace repoclient
