/*
 * Implements a tag as a COM object that caches the id, name, description and secure flag of a tag
 * on the server. The factories create an object on the creator's connection and fill it from the
 * server or from a reply row, with ReadProperty storing the single records. GetObjectUrl addresses
 * the tag by id when it has one and by name otherwise, which is why a rename must know the id
 * first. Create, Delete and the reading code share creationPending_, which marks a tag whose
 * creation is still under way.
 */
#include "metadata/tag.h"

#include "metadata/metadata_support.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"

namespace repoclient {

using namespace tag_ids;

namespace {

// A value that cannot be converted is thrown as an error, unlike RowInteger, which turns it into
// 0.
LONG AsLong(const VARIANT& value) {
  if (value.vt == VT_I4) return value.lVal;
  CComVariant converted;
  ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_I4));
  return converted.lVal;
}

// A null text value stays null.
void Assign(CComBSTR& field, const VARIANT& value) {
  if (value.vt == VT_EMPTY || value.vt == VT_NULL || (value.vt == VT_BSTR && value.bstrVal == nullptr)) {
    field.Empty();
    return;
  }
  if (value.vt != VT_BSTR) {
    CComVariant converted;
    ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_BSTR));
    // Goes one level deep at most, as the converted value is a string by now.
    Assign(field, converted);
    return;
  }
  // Attach takes ownership of the new copy and frees the field's former string.
  field.Attach(SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal)));
  if (field.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
}

// Reduces any non-zero value to VARIANT_TRUE, so that results can be compared directly.
VARIANT_BOOL AsBool(const VARIANT& value) {
  if (value.vt == VT_BOOL) return value.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
  CComVariant converted;
  ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_BOOL));
  return converted.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
}

// The element `id` of a row, as a child or an attribute.
const PropVal* FindInRow(const PropVal& row, ULONG id) {
  size_t at = 0;
  if (row.FindChild(id, &at)) return &(*row.children)[at];
  if (row.FindProperty(id, &at)) return &(*row.properties)[at];
  return nullptr;
}

// The body runs inside the guard, so members can throw HRESULTs and still return them to the COM
// caller.
template <class Body>
HRESULT TagMember(const char* name, Body&& body) {
  TraceA("CHVTag::%s", name);
  return GuardComMethod(IID_IHVTag, std::forward<Body>(body));
}

// The output is reset before the body runs, so a failing call leaves 0, null or false behind. A
// null output pointer is answered before that.
template <class T, class Body>
HRESULT TagOutMember(const char* name, T* result, Body&& body) {
  TraceA("CHVTag::%s", name);
  if (result == nullptr) return E_POINTER;
  *result = T{};
  return GuardComMethod(IID_IHVTag, std::forward<Body>(body));
}

}  // namespace

CHVTag::CHVTag() { TraceA("CHVTag::CHVTag"); }
CHVTag::~CHVTag() { TraceA("CHVTag::~CHVTag"); }

CComPtr<IDispatch> CHVTag::GetSelfDispatch() {
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(static_cast<IHVTag*>(this)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  return dispatch;
}

// CreateInstance returns an object with a reference count of zero, and the query into dispatch
// takes the first reference. The raw pointer returned is therefore usable only while dispatch is
// held.
CComObject<CHVTag>* CHVTag::NewObject(IHVObjectImpl& creator, CComPtr<IDispatch>& dispatch) {
  CComObject<CHVTag>* object = nullptr;
  ThrowIfFailed(CComObject<CHVTag>::CreateInstance(&object));
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  object->InheritConnection(creator);
  return object;
}

CComPtr<IDispatch> CHVTag::CreateForDispatch(IHVObjectImpl& creator, LONG id) {
  TraceA("CHVTag::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CComObject<CHVTag>* object = NewObject(creator, dispatch);
  object->id_ = id;
  // Reading at once makes an id that cannot be read fail here; dispatch then releases the
  // half-made object.
  HRESULT hr = object->Read(kId);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// The id stays 0 at first, so the read is addressed by the name.
CComPtr<IDispatch> CHVTag::CreateForDispatch(IHVObjectImpl& creator, BSTR name) {
  TraceA("CHVTag::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CComObject<CHVTag>* object = NewObject(creator, dispatch);
  object->name_ = name;
  if (name != nullptr && object->name_.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  HRESULT hr = object->Read(kId);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> CHVTag::CreateForDispatch(IHVObjectImpl& creator, const PropVal& row) {
  TraceA("CHVTag::CreateForDispatch");
  const PropVal* id = FindInRow(row, kId);
  const PropVal* name = FindInRow(row, kName);
  CComPtr<IDispatch> dispatch;
  CComObject<CHVTag>* object = NewObject(creator, dispatch);
  if (id != nullptr) object->id_ = AsLong(id->value);
  if (name != nullptr) Assign(object->name_, name->value);
  // A row needs at least an id or a name, since without both the tag could not be addressed.
  if (object->id_ == 0 && object->name_.Length() == 0) throw kHrBadResponse;
  // The row is read as the tag's own element.
  PropVal element(kTag, kKindElement);
  element.children = row.children;
  element.properties = row.properties;
  HRESULT hr = object->Read(element);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Id 12 gives the query parameter id=12, while a tag without an id gets its name as a path
// segment. The id is preferred because it stays valid when the name changes.
HttpUrlHvso CHVTag::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/tag");
  if (id_ > 0) {
    url.AddQueryParam(L"id", std::to_wstring(id_));
  } else {
    url.AppendSegment(std::wstring_view(name_.m_str, name_.Length()));
  }
  return url;
}

// The reply tree is left in context for the caller; the headers are dropped.
void CHVTag::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVTag::GetPropertiesFromServer");
  PropVal::List headers;
  GetSession(false)->SendRequest(L"GET", GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

// Returns false for ids it does not know. The tag element itself carries no value here, but its
// arrival ends a pending creation.
bool CHVTag::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kId: id_ = AsLong(record.value); return true;
    case kName: Assign(name_, record.value); return true;
    case kDescrip: Assign(description_, record.value); return true;
    case kSecure: secure_ = AsBool(record.value); return true;
    case kTag: creationPending_ = false; return true;
    default: return false;
  }
}

void CHVTag::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                    std::shared_ptr<PropVal>& reply) {
  TraceA("CHVTag::SendPropertiesToServer");
  std::shared_ptr<PropVal> tree;
  // With nothing to send, reply keeps what the caller had in it.
  if (PutElement(*this, kTag, first, second, headers, tree)) reply = tree;
}

void CHVTag::CheckWritable() {
  if (!IsAddressable()) throw kHrNotIdentified;
}

HRESULT CHVTag::get_ID(LONG* pVal) {
  return TagOutMember("get_ID", pVal, [&]() -> HRESULT {
    if (id_ == 0) EnsurePropertyLoaded(kId);
    *pVal = id_;
    return S_OK;
  });
}

HRESULT CHVTag::get_Description(BSTR* pVal) {
  TraceA("CHVTag::get_Description");
  return GetBstrProperty(description_.m_str, pVal, kDescrip);
}

HRESULT CHVTag::put_Description(BSTR newVal) {
  TraceA("CHVTag::put_Description");
  return SetBstrProperty(&description_.m_str, newVal, kDescrip, false);
}

// A tag without a name gives S_OK and a null string.
HRESULT CHVTag::get_Name(BSTR* pVal) {
  return TagOutMember("get_Name", pVal, [&]() -> HRESULT {
    EnsurePropertyLoaded(kName);
    if (name_.m_str != nullptr) {
      *pVal = SysAllocStringLen(name_.m_str, name_.Length());
      if (*pVal == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    }
    return S_OK;
  });
}

HRESULT CHVTag::put_Name(BSTR newVal) {
  return TagMember("put_Name", [&]() -> HRESULT {
    // A rename goes to the tag's id, never to a URL made of the new name.
    if (id_ == 0) EnsurePropertyLoaded(kId);
    // Comes after the id has been fetched, because that fetch may still be addressed by the old
    // name. Null and empty names are both refused.
    if (SysStringLen(newVal) == 0) throw kHrInvalidObjectName;
    CheckWritable();
    HRESULT hr = SetBstrProperty(&name_.m_str, newVal, kName, true);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVTag::get_IsSecure(VARIANT_BOOL* pVal) {
  TraceA("CHVTag::get_IsSecure");
  return GetBoolProperty(pVal, kSecure, secure_);
}

HRESULT CHVTag::put_IsSecure(VARIANT_BOOL newVal) {
  return TagMember("put_IsSecure", [&]() -> HRESULT {
    // An existing tag that is marked secure cannot be unmarked; one that does not exist yet may
    // still be switched either way.
    if (Exists() && newVal == VARIANT_FALSE && secure_ != VARIANT_FALSE) throw kHrSecureTag;
    HRESULT hr = SetBoolProperty(&secure_, kSecure, newVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE, true);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

// The order matters: the connection is set first, then the pending mark, the name and the
// overwrite header, and Update sends them together. A failure between the mark and the end of
// Update takes the mark back.
HRESULT CHVTag::Create(IDispatch* Database, BSTR Name) {
  return TagMember("Create", [&]() -> HRESULT {
    if (!creationPending_ && Exists()) throw kHrTagExists;
    HRESULT hr = put_Connection(Database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    creationPending_ = true;
    try {
      // A null name becomes an empty one and is refused by the length check below.
      CComBSTR name(Name == nullptr ? L"" : Name);
      hr = SetBstrProperty(&name_.m_str, name, kName, false);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      if (name_.Length() == 0) throw kHrInvalidObjectName;
      PropVal overwrite(kHeaderOverwrite, kKindBool);
      // False asks the server not to replace a tag that already has this name.
      overwrite.SetBool(VARIANT_FALSE);
      AddPendingHeader(overwrite);
      hr = IHVObjectImpl::Update();
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    } catch (...) {
      // A creation the server did not take leaves a new tag, not one that
      // counts as existing.
      creationPending_ = false;
      ResetState();
      throw;
    }
    // Stands outside the try block: the tag exists on the server by now, so a failure to load its
    // id must not reset the object to a new one.
    EnsurePropertyLoaded(kId);
    return S_OK;
  });
}

HRESULT CHVTag::Delete() {
  return TagMember("Delete", [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    PropVal::List headers;
    RequestContext context;
    // A failed request throws here, so the cached values below are cleared only once it has gone
    // through.
    GetSession(false)->SendRequest(L"DELETE", GetObjectUrl(), headers, context, 0);
    // The name and the cached values go; the id stays, so that the object
    // still tells which tag it was (the server answers "not found" to any
    // later request on it).
    name_.Empty();
    description_.Empty();
    secure_ = VARIANT_FALSE;
    creationPending_ = false;
    ResetState();
    return S_OK;
  });
}

// A null object, or one that is no tag, gives E_INVALIDARG. Without withName the name stays empty,
// which spares the load that get_Name may need.
TagIdentity ReadTagIdentity(IDispatch* object, bool withName) {
  CComQIPtr<IHVTag> tag(object);
  if (!tag) throw static_cast<HRESULT>(E_INVALIDARG);
  TagIdentity identity;
  HRESULT hr = tag->get_ID(&identity.id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (withName) {
    hr = tag->get_Name(&identity.name);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  }
  return identity;
}

OBJECT_ENTRY_AUTO(CLSID_HVTag, CHVTag)

}  // namespace repoclient
