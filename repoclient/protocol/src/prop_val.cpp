/*
 * Implements the record from which requests and replies are built as trees: a tagged value, an
 * optional name and URL, and shared lists of children and properties. Copying duplicates the
 * value, name and URLs but shares both lists, so a change made inside a list shows in every copy.
 * Moving transfers ownership and leaves the source with an empty value. The text setters build the
 * new string before clearing the old value, so a failed allocation leaves the record as it was.
 */
#include "protocol/prop_val.h"

#include <utility>

#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/prop_kinds.h"

namespace repoclient {
namespace {

BSTR CopyBstrOrThrow(BSTR text) {
  if (text == nullptr) return nullptr;
  // Copying by byte length keeps embedded nulls and an odd trailing byte; a null string stays
  // null.
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
  if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return copy;
}

constexpr size_t kFirstListCapacity = 5;

// Values that own nothing need no VariantClear (a call into the platform
// for every record of a tree being destroyed).
bool OwnsNothing(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_ERROR: case VT_BOOL: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    // Unlisted types go to VariantClear, so a type missing from the list costs a call, not a leak.
    default:
      return false;
  }
}

// Leaves the tag of a plain value in place, so use it only where the value is overwritten or
// destroyed next.
void ReleaseValue(VARIANT& value) {
  if (!OwnsNothing(value.vt)) VariantClear(&value);
}

// The returned reference holds only until the next append to the same list, which may move its
// records.
template <class Element>
PropVal& Append(std::shared_ptr<PropVal::List>& list, Element&& element) {
  if (!list) {
    list = std::make_shared<PropVal::List>();
    list->reserve(kFirstListCapacity);
  }
  return list->emplace_back(std::forward<Element>(element));
}

bool Find(const std::shared_ptr<PropVal::List>& list, ULONG id, size_t* position) {
  if (!list) return false;
  auto it = FindPropVal(*list, id);
  if (it == list->end()) return false;
  if (position) *position = static_cast<size_t>(it - list->begin());
  return true;
}

// A missing record counts as a bad response. An error record never passes as a value: negative
// codes are thrown unchanged, others go on as their low 16 bits, so 0x00010404 becomes 0x0404.
PropVal& Required(const std::shared_ptr<PropVal::List>& list, ULONG id) {
  size_t at = 0;
  if (!Find(list, id, &at)) throw kHrBadResponse;
  PropVal& element = (*list)[at];
  if (element.value.vt == VT_ERROR) {
    SCODE code = element.value.scode;
    if (code < 0) throw static_cast<HRESULT>(code);
    ThrowClientError(static_cast<uint16_t>(code & 0xFFFF));
  }
  return element;
}

}  // namespace

PropVal::PropVal(ULONG propertyId, USHORT kind) : id(propertyId), type(kind) { VariantInit(&value); }

PropVal::PropVal(ULONG propertyId, BSTR text) : id(propertyId), type(kKindText) {
  VariantInit(&value);
  value.bstrVal = CopyBstrOrThrow(text);
  value.vt = VT_BSTR;
}

PropVal::PropVal(ULONG propertyId, const HttpUrlHvso& url) : id(propertyId), type(kKindHref) {
  // The value must be initialised first, because SetHref clears the old one.
  VariantInit(&value);
  SetHref(url);
}

PropVal::PropVal(ULONG propertyId, const HttpUrlEntryPath& url) : id(propertyId), type(kKindPath) {
  VariantInit(&value);
  SetPath(url);
}

PropVal::PropVal(const PropVal& other)
    : id(other.id), type(other.type), children(other.children), properties(other.properties) {
  VariantInit(&value);
  name = CopyBstrOrThrow(other.name);
  HRESULT hr = VariantCopy(&value, &other.value);
  if (FAILED(hr)) {
    // The destructor does not run for a constructor that throws, so the name must be freed by
    // hand.
    SysFreeString(name);
    throw hr;
  }
  if (other.href) href = std::make_shared<HttpUrlHvso>(*other.href);
  if (other.path) path = std::make_shared<HttpUrlEntryPath>(*other.path);
}

PropVal::PropVal(PropVal&& other) noexcept
    : id(other.id),
      name(std::exchange(other.name, nullptr)),
      type(other.type),
      value(other.value),
      href(std::move(other.href)),
      path(std::move(other.path)),
      children(std::move(other.children)),
      properties(std::move(other.properties)) {
  // The value was taken over bit by bit. Resetting the source without clearing it keeps both
  // records from freeing the same string.
  VariantInit(&other.value);
}

PropVal& PropVal::operator=(const PropVal& other) {
  if (this == &other) return *this;
  // If copying throws, this record has not been touched yet.
  PropVal copy(other);
  return *this = std::move(copy);
}

PropVal& PropVal::operator=(PropVal&& other) noexcept {
  if (this == &other) return *this;
  ReleaseValue(value);
  if (name) SysFreeString(name);
  id = other.id;
  name = std::exchange(other.name, nullptr);
  type = other.type;
  value = other.value;
  VariantInit(&other.value);
  href = std::move(other.href);
  path = std::move(other.path);
  children = std::move(other.children);
  properties = std::move(other.properties);
  return *this;
}

PropVal::~PropVal() {
  ReleaseValue(value);
  if (name) SysFreeString(name);
  // A tree is released level by level, not by recursion: a reply may nest
  // deeper than the stack would allow.  Lists that another record still
  // shares are only let go of; their last owner releases them.
  if (!(children && children.use_count() == 1) && !(properties && properties.use_count() == 1)) return;
  std::vector<std::shared_ptr<List>> pending;
  auto take = [&pending](std::shared_ptr<List>& list) {
    // A list owned only here is queued; for a shared one just the reference is dropped.
    if (list && list.use_count() == 1) pending.push_back(std::move(list));
    list.reset();
  };
  take(children);
  take(properties);
  while (!pending.empty()) {
    std::shared_ptr<List> list = std::move(pending.back());
    pending.pop_back();
    // Each record's lists are moved out before the record dies, so its destructor finds none and
    // returns early. For A holding B holding C, B's list is queued before B is destroyed, and
    // stack use stays flat at any depth.
    for (PropVal& record : *list) {
      take(record.children);
      take(record.properties);
    }
  }
}

// Unlike ReleaseValue, this leaves the value tagged VT_EMPTY.
void PropVal::ClearValue() { VariantClear(&value); }

void PropVal::SetBool(VARIANT_BOOL flag) {
  ClearValue();
  value.vt = VT_BOOL;
  value.boolVal = flag;
}

void PropVal::SetBstr(BSTR text) {
  // Copying before clearing also allows text to be this record's own string.
  BSTR copy = CopyBstrOrThrow(text);
  ClearValue();
  value.vt = VT_BSTR;
  value.bstrVal = copy;
}

void PropVal::SetString(const wchar_t* text) {
  BSTR copy = SysAllocString(text);
  // A null text legitimately gives a null string; only a null result for real text means memory
  // ran out.
  if (copy == nullptr && text != nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  ClearValue();
  value.vt = VT_BSTR;
  value.bstrVal = copy;
}

// This form stores its own copy of the URL, while the shared_ptr form keeps the caller's object.
void PropVal::SetHref(const HttpUrlHvso& url) { SetHref(std::make_shared<HttpUrlHvso>(url)); }

void PropVal::SetHref(std::shared_ptr<HttpUrlHvso> url) {
  // The record keeps the text; the URL need not keep a copy too.
  BSTR text = hv::AllocBstr(url->CopyPathText());
  if (text == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  ClearValue();
  href = std::move(url);
  value.vt = VT_BSTR;
  value.bstrVal = text;
}

void PropVal::SetPath(const HttpUrlEntryPath& url) { SetPath(std::make_shared<HttpUrlEntryPath>(url)); }

void PropVal::SetPath(std::shared_ptr<HttpUrlEntryPath> url) {
  BSTR text = hv::AllocBstr(url->CopyEntryPath());
  if (text == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  ClearValue();
  path = std::move(url);
  value.vt = VT_BSTR;
  value.bstrVal = text;
}

PropVal& PropVal::AddChild(const PropVal& child) { return Append(children, child); }
PropVal& PropVal::AddChild(PropVal&& child) { return Append(children, std::move(child)); }
PropVal& PropVal::AddProperty(const PropVal& attribute) { return Append(properties, attribute); }
PropVal& PropVal::AddProperty(PropVal&& attribute) { return Append(properties, std::move(attribute)); }
bool PropVal::FindChild(ULONG childId, size_t* position) const { return Find(children, childId, position); }
bool PropVal::FindProperty(ULONG propertyId, size_t* position) const {
  return Find(properties, propertyId, position);
}
// The method is const, but the record returned is writable and seen by every record sharing the
// list.
PropVal& PropVal::GetRequiredChild(ULONG childId) const { return Required(children, childId); }
PropVal& PropVal::GetRequiredProperty(ULONG propertyId) const { return Required(properties, propertyId); }

// A linear search: with duplicate ids the first one wins, and end() means none was found.
PropVal::List::const_iterator FindPropVal(const PropVal::List& list, ULONG id) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->id == id) return it;
  return list.end();
}

PropVal::List::iterator FindPropVal(PropVal::List& list, ULONG id) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->id == id) return it;
  return list.end();
}

// Clears body, timeout and reply together, so that nothing of one request carries over when the
// context is used again.
void RequestContext::Reset() {
  requestedId = 0;
  bodyData = nullptr;
  bodyLength = 0;
  bodyBuffer.reset();
  bodyTree = nullptr;
  timeout = 0;
  timeoutSet = 0;
  tree.reset();
  stream.reset();
}

}  // namespace repoclient
