/*
 * Helpers shared by the metadata objects for sending changes, reading reply rows and handing out
 * rights objects. Writing goes through PutElement, on top of which PutNumberedElement picks the
 * new id out of the reply headers. For reading, NormaliseReadReply brings a multistatus reply into
 * the shape of a single element, and IdentityOfRow combines the row finders with RowInteger and
 * RowText. The request helpers throw HRESULTs, while the three rights members run inside a guard
 * and return them.
 */
#include "metadata/metadata_support.h"

#include "oleauto.h"
#include "wire/com_errors.h"
#include "rights/effective_rights.h"
#include "wire/multistatus.h"
#include "protocol/object_helpers.h"
#include "wire/prop_kinds.h"

namespace repoclient {

PropVal BoolHeader(ULONG id, bool value) {
  PropVal header(id, kKindBool);
  header.SetBool(value ? VARIANT_TRUE : VARIANT_FALSE);
  return header;
}

// A reply with another root is left alone after the error check. From a multistatus just the first
// row is used, and its lists are shared rather than copied. Without rows the result is an empty
// element, not a null tree.
void NormaliseReadReply(RequestContext& context, ULONG elementId) {
  if (!context.tree) return;
  CheckMultiStatusReply(*context.tree);
  if (context.tree->id != kIdMultiStatus) return;
  auto element = std::make_shared<PropVal>(elementId, kKindElement);
  if (context.tree->children && !context.tree->children->empty()) {
    const PropVal& row = context.tree->children->front();
    element->children = row.children;
    element->properties = row.properties;
  }
  context.tree = element;
}

// Sends first as the element's properties and second as its children. With both lists null or
// empty no request is made, the result is false and tree keeps its old content.
bool PutElement(IHVObjectImpl& object, ULONG elementId, const IHVObjectImpl::ListPtr& first,
                const IHVObjectImpl::ListPtr& second, PropVal::List& headers, std::shared_ptr<PropVal>& tree) {
  if ((!first || first->empty()) && (!second || second->empty())) return false;
  auto body = std::make_shared<PropVal>(elementId, kKindElement);
  // The lists are copied, so whatever sending does to the body cannot alter the caller's lists.
  if (first) body->properties = std::make_shared<PropVal::List>(*first);
  if (second) body->children = std::make_shared<PropVal::List>(*second);
  RequestContext context;
  context.tree = body;
  object.GetSession(false)->SendRequest(L"PUT", object.GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  tree = context.tree;
  return true;
}

// The id changes only if the reply headers carry one. When there was nothing to send, id and reply
// both stay as the caller passed them.
void PutNumberedElement(IHVObjectImpl& object, ULONG elementId, const IHVObjectImpl::ListPtr& first,
                        const IHVObjectImpl::ListPtr& second, PropVal::List& headers, LONG& id,
                        std::shared_ptr<PropVal>& reply) {
  std::shared_ptr<PropVal> tree;
  if (!PutElement(object, elementId, first, second, headers, tree)) return;
  auto header = FindPropVal(headers, metadata_ids::kHeaderId);
  if (header != headers.end()) {
    if (header->value.vt != VT_I4) throw kHrBadResponse;
    id = header->value.lVal;
    // The header has just supplied the id, so it is recorded as loaded.
    object.MarkPropertyLoaded(metadata_ids::kId);
  }
  // A tree with any other root, such as a multistatus, is not passed on as the element's content.
  reply = tree && tree->id == elementId ? tree : nullptr;
}

// Leaves the object's cached values alone; clearing them is up to the caller.
void DeleteAtAddress(IHVObjectImpl& object) {
  PropVal::List headers;
  RequestContext context;
  object.GetSession(false)->SendRequest(L"DELETE", object.GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

// The result points into the row's own list, so it is valid only while that list lives and is not
// resized.
const PropVal* FindRowProperty(const PropVal& row, ULONG id) {
  size_t at = 0;
  if (row.FindProperty(id, &at)) return &(*row.properties)[at];
  return nullptr;
}

// A child takes precedence over a property with the same id.
const PropVal* FindRowValue(const PropVal& row, ULONG id) {
  size_t at = 0;
  if (row.FindChild(id, &at)) return &(*row.children)[at];
  return FindRowProperty(row, id);
}

// Missing, unsupported and unreadable values all give 0, so 0 cannot be told apart from "no id".
// The text "42" gives 42 and "abc" gives 0.
LONG RowInteger(const PropVal* value) {
  if (value == nullptr) return 0;
  const VARIANT& v = value->value;
  if (v.vt == VT_I4 || v.vt == VT_INT || v.vt == VT_UI4 || v.vt == VT_UINT) return v.lVal;
  if (v.vt == VT_I2) return v.iVal;
  if (v.vt == VT_BSTR) {
    CComVariant converted;
    if (SUCCEEDED(VariantChangeTypeEx(&converted, &v, LOCALE_INVARIANT, 0, VT_I4))) return converted.lVal;
  }
  return 0;
}

std::wstring RowText(const PropVal* value) {
  if (value == nullptr || value->value.vt != VT_BSTR || value->value.bstrVal == nullptr) return std::wstring();
  return std::wstring(value->value.bstrVal, SysStringLen(value->value.bstrVal));
}

// Values that are not strings empty the field instead of being converted.
void AssignText(CComBSTR& field, const VARIANT& value) {
  if (value.vt != VT_BSTR) {
    field.Empty();
    return;
  }
  field = value.bstrVal;
  // A null source leaves a null field and is no error; a non-null source with a null result means
  // the copy failed.
  if (value.bstrVal != nullptr && field.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
}

// Detach hands the reference over to the caller, who has to release it. The output stays null on
// failure.
HRESULT DisplayRightsMember(IHVObjectImpl& object, REFIID iid, int kind, IDispatch* trustee, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(iid, [&]() -> HRESULT {
    if (!object.IsIdentified()) throw kHrNotIdentified;
    *pVal = CHVEffectiveRights::ForDisplay(object, object.GetObjectUrl(), trustee, kind).Detach();
    return S_OK;
  });
}

// A given mask is used directly to build the rights object; without one it is made from the object
// and its URL.
HRESULT EffectiveRightsMember(IHVObjectImpl& object, REFIID iid, int kind, std::optional<ULONG> mask,
                              IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(iid, [&]() -> HRESULT {
    if (!object.IsIdentified()) throw kHrNotIdentified;
    *pVal = (mask ? CHVEffectiveRights::CreateForDispatch(kind, *mask)
                  : CHVEffectiveRights::CreateForDispatch(object, object.GetObjectUrl(), L"", kind))
                .Detach();
    return S_OK;
  });
}

HRESULT DisplayRightsByNameMember(IHVObjectImpl& object, REFIID iid, int kind, BSTR name, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(iid, [&]() -> HRESULT {
    if (!object.IsIdentified()) throw kHrNotIdentified;
    // A null name is treated like an empty one, and the length is taken from the BSTR.
    const std::wstring text = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
    *pVal = CHVEffectiveRights::CreateForDispatch(object, object.GetObjectUrl(), text, kind).Detach();
    return S_OK;
  });
}

// With attributesOnly set, children of the row are ignored. Either half is enough: a row with a
// name but id 0 passes, and one with neither is refused.
RowIdentity IdentityOfRow(const PropVal& row, bool attributesOnly) {
  RowIdentity identity;
  auto find = [&](ULONG id) { return attributesOnly ? FindRowProperty(row, id) : FindRowValue(row, id); };
  identity.id = RowInteger(find(10009));
  std::wstring name = RowText(find(10001));
  if (identity.id == 0 && name.empty()) throw static_cast<HRESULT>(0x8004030Du);
  if (!name.empty()) identity.name = CComBSTR(name);
  return identity;
}

std::wstring NumberedName(const std::wstring& name, LONG n) { return MakeNameWithId(name, n); }

// The comparison is exact, so "Draft" and "draft" are different names.
bool SameName(const std::wstring& a, const std::wstring& b) { return a == b; }

}  // namespace repoclient
