/*
 * Represents stamps stored on the server, either personal or public, and the collection that lists
 * them. A stamp is identified by its id, or by kind and name while the id is still 0, and
 * GetObjectUrl builds every stamp request from that state. Replies pass through TakeReplyRoot,
 * which settles the kind and renames the root so that the shared property code sees one record
 * type. Getters load what they lack through EnsurePropertyLoaded, and setters hand changes to the
 * base class, which sends them through SendPropertiesToServer. At load time the file also
 * registers factory functions for other code to create stamps.
 */
#include "content/common_stamp.h"

#include "content/annotation.h"
#include "content/annotation_kinds.h"
#include "content/variant_property.h"
#include "entries/version_ids.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "server/stamp_factory.h"

namespace repoclient::content {

namespace {

constexpr ULONG kIdName = 10001, kIdId = 10009, kIdCol = 100332;
constexpr ULONG kHeaderOverwrite = 200050, kHeaderFullDelete = 200068;  // "Overwrite", "X-HV-FullDelete"

// Members without an out parameter run their body in here, so an HRESULT thrown inside comes back
// as the method's return value.
template <class Body>
HRESULT StampMember(const char* name, Body&& body) {
  TraceA("CHVCommonStamp::%s", name);
  return GuardComMethod(IID_IHVCommonStamp, std::forward<Body>(body));
}

// The same wrapper for getters. The null test comes first, so bodies may write through the result
// pointer without checking it.
template <class T, class Body>
HRESULT StampOut(const char* name, T* result, Body&& body) {
  TraceA("CHVCommonStamp::%s", name);
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVCommonStamp, std::forward<Body>(body));
}

// A null text yields a null BSTR and S_OK, so an unset name or owner is not an error. Otherwise
// the caller owns the copy.
HRESULT CopyText(const CComBSTR& text, BSTR* out) {
  *out = nullptr;
  if (!text) return S_OK;
  *out = SysAllocStringLen(text, text.Length());
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// The field is freed before the value is read, so value must not point at the field's own string.
// Anything other than a non-null BSTR leaves the field empty.
void AssignText(CComBSTR& field, const VARIANT& value) {
  field.Empty();
  if (value.vt == VT_BSTR && value.bstrVal != nullptr) {
    field.Attach(SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal)));
    if (!field) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
}

// A value may arrive as a property or as a child element; properties are searched first. The
// returned pointer refers into the row and is valid only as long as the row is.
const PropVal* InRow(const PropVal& row, ULONG id) {
  size_t at = 0;
  if (row.FindProperty(id, &at)) return &(*row.properties)[at];
  if (row.FindChild(id, &at)) return &(*row.children)[at];
  return nullptr;
}

// The bytes of a byte array (a reference to a VARIANT stands for it).
const VARIANT* Referenced(const VARIANT& value) {
  if (value.vt == (VT_VARIANT | VT_BYREF) && value.pvarVal != nullptr) return value.pvarVal;
  return &value;
}

// Compares only the first dimension, so both arrays are expected to be one-dimensional. Two empty
// arrays count as equal, while a null array equals nothing, not even another null.
bool SameBytes(const VARIANT& a, const VARIANT& b) {
  if (a.vt != (VT_ARRAY | VT_UI1) || b.vt != (VT_ARRAY | VT_UI1) || !a.parray || !b.parray) return false;
  if (a.parray->rgsabound[0].cElements != b.parray->rgsabound[0].cElements) return false;
  return std::equal(static_cast<const uint8_t*>(a.parray->pvData),
                    static_cast<const uint8_t*>(a.parray->pvData) + a.parray->rgsabound[0].cElements,
                    static_cast<const uint8_t*>(b.parray->pvData));
}

}  // namespace

CHVCommonStamp::CHVCommonStamp() {
  TraceA("CHVCommonStamp::CHVCommonStamp");
  // Starts as an empty byte array and not VT_EMPTY, so get_Data returns an array type even for a
  // stamp without an image.
  data_.vt = VT_ARRAY | VT_UI1;
  data_.parray = SafeArrayCreateVector(VT_UI1, 0, 0);
}

CHVCommonStamp::~CHVCommonStamp() { TraceA("CHVCommonStamp::~CHVCommonStamp"); }

CComPtr<IDispatch> CHVCommonStamp::GetSelfDispatch() {
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(static_cast<IHVCommonStamp*>(this)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  return dispatch;
}

// The returned pointer holds no reference of its own; the one in dispatch keeps the object alive,
// so the caller must hold dispatch for as long as it uses the pointer.
CComObject<CHVCommonStamp>* CHVCommonStamp::NewObject(IHVObjectImpl& source, CComPtr<IDispatch>& dispatch) {
  CComObject<CHVCommonStamp>* object = nullptr;
  ThrowIfFailed(CComObject<CHVCommonStamp>::CreateInstance(&object));
  dispatch = object->GetSelfDispatch();
  object->InheritConnection(source);
  return object;
}

CComPtr<IDispatch> CHVCommonStamp::CreateForDispatch(IHVObjectImpl& source, LONG id, bool isPublic) {
  TraceA("CHVCommonStamp::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CComObject<CHVCommonStamp>* object = NewObject(source, dispatch);
  object->id_ = id;
  object->public_ = isPublic;
  // The caller has stated the kind, so a reply of the other kind is refused in TakeReplyRoot and
  // does not silently change public_.
  object->kindKnown_ = true;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> CHVCommonStamp::CreateForDispatch(IHVObjectImpl& source, BSTR name, bool isPublic) {
  TraceA("CHVCommonStamp::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CComObject<CHVCommonStamp>* object = NewObject(source, dispatch);
  object->name_ = name;
  if (name != nullptr && !object->name_) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  object->public_ = isPublic;
  // With no id yet, both the name and public_ go into the request path, so they must be set before
  // Read.
  object->kindKnown_ = true;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Builds a stamp from a row of a listing, with no request made here. kindKnown_ is not set, so the
// first reply that reaches TakeReplyRoot settles the kind.
CComPtr<IDispatch> CHVCommonStamp::CreateForDispatch(IHVObjectImpl& source, const PropVal& row, bool isPublic) {
  TraceA("CHVCommonStamp::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CComObject<CHVCommonStamp>* object = NewObject(source, dispatch);
  if (const PropVal* id = InRow(row, kIdId)) object->id_ = IntegerOf(*id);
  if (const PropVal* name = InRow(row, kIdName)) AssignText(object->name_, name->value);
  // Without an id or a name GetObjectUrl could not address the stamp, so such a row is rejected.
  if (object->id_ == 0 && object->name_.Length() == 0) throw kHrBadResponse;
  object->public_ = isPublic;
  // The row is const and carries another element id, so a copy is relabelled as the stamp record
  // that GetElementId and ReadProperty expect.
  PropVal element = row;
  element.id = kIdStampRecord;
  HRESULT hr = object->Read(element);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

HttpUrlHvso CHVCommonStamp::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/stamp");
  // The id is preferred because it stays valid when the name changes. Id 12 gives /+HV/stamp with
  // id=12; a personal stamp "Paid" without an id gives /+HV/stamp/personal/Paid.
  if (id_ > 0) {
    url.AddQueryParam(L"id", std::to_wstring(id_));
  } else {
    url.AppendSegment(public_ ? L"public" : L"personal");
    url.AppendSegment(std::wstring_view(name_.m_str ? name_.m_str : L"", name_.Length()));
  }
  return url;
}

ULONG CHVCommonStamp::GetElementId() { return kIdStampRecord; }

void CHVCommonStamp::TakeReplyRoot(PropVal& root) {
  if (root.id != kIdPersonalStamp && root.id != kIdPublicStamp) throw kHrBadResponse;
  const bool isPublic = root.id == kIdPublicStamp;
  // The kind is compared before public_ is overwritten, so a mismatch leaves the stamp's own state
  // unchanged.
  if (kindKnown_ && isPublic != public_) throw kHrStampOfOtherKind;
  public_ = isPublic;
  kindKnown_ = true;
  // Personal and public roots are folded into one id here, which lets the readers handle a single
  // record type.
  root.id = kIdStampRecord;
}

void CHVCommonStamp::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVCommonStamp::GetPropertiesFromServer");
  HttpUrlHvso url = GetObjectUrl();
  url.AddQueryParam(L"l", L"1");
  GetSession(false)->Send(L"GET", url, context);
  if (!context.tree) throw kHrBadResponse;
  TakeReplyRoot(*context.tree);
}

bool CHVCommonStamp::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kIdName: AssignText(name_, record.value); return true;
    case kIdId: id_ = IntegerOf(record); return true;
    case kIdStampData: {
      HRESULT hr = data_.Copy(&record.value);
      // When the copy fails, data_ is turned into a VT_ERROR value holding the code, so no stale
      // or partial image remains, and the error is then thrown on.
      if (FAILED(hr)) {
        data_.Clear();
        data_.vt = VT_ERROR;
        data_.scode = hr;
        throw hr;
      }
      return true;
    }
    case kIdStampRecord: new_ = false; return true;
    case kIdStampOwnerSid: AssignText(ownerSid_, record.value); return true;
    default: return false;
  }
}

// Reads the reply to a save. Only the name and id are taken from it; image data and owner are not
// handled here.
bool CHVCommonStamp::ReadUpdatedProperty(const PropVal& record) {
  switch (record.id) {
    case kIdName: AssignText(name_, record.value); return true;
    case kIdId: id_ = IntegerOf(record); return true;
    case kIdStampRecord: return true;
    default: return false;
  }
}

void CHVCommonStamp::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                            std::shared_ptr<PropVal>& reply) {
  TraceA("CHVCommonStamp::SendPropertiesToServer");
  // With nothing to send, no request is made and reply stays as the caller passed it.
  if ((!first || first->empty()) && (!second || second->empty())) return;
  // The root element tells the server the kind, so public_ must be right by now. Both lists are
  // copied into the body, which leaves the caller's lists untouched.
  auto body = std::make_shared<PropVal>(public_ ? kIdPublicStamp : kIdPersonalStamp, kKindElement);
  if (second) body->children = std::make_shared<PropVal::List>(*second);
  if (first) body->properties = std::make_shared<PropVal::List>(*first);
  PropVal::List sent = headers;
  RequestContext context;
  // The same context.tree field carries the request body in and is read as the reply after the
  // call.
  context.tree = body;
  GetSession(false)->SendRequest(L"PUT", GetObjectUrl(), sent, context, 0);
  if (!context.tree) throw kHrBadResponse;
  TakeReplyRoot(*context.tree);
  reply = context.tree;
}

HRESULT CHVCommonStamp::get_ID(LONG* pVal) {
  return StampOut("get_ID", pVal, [&]() -> HRESULT {
    if (id_ == 0) EnsurePropertyLoaded(kIdId);
    *pVal = id_;
    return S_OK;
  });
}

HRESULT CHVCommonStamp::get_Data(VARIANT* pVal) {
  return StampOut("get_Data", pVal, [&]() -> HRESULT {
    // Initialises without clearing: pVal is purely an output, and whatever it held before is not
    // released. If the load fails, the caller is left with VT_EMPTY.
    VariantInit(pVal);
    EnsurePropertyLoaded(kIdStampData);
    ThrowIfFailed(VariantCopy(pVal, &data_));
    return S_OK;
  });
}

HRESULT CHVCommonStamp::put_Data(VARIANT newVal) {
  return StampMember("put_Data", [&]() -> HRESULT {
    const VARIANT* value = Referenced(newVal);
    if (value->vt != (VT_ARRAY | VT_UI1) || value->parray == nullptr || SafeArrayGetDim(value->parray) != 1)
      throw static_cast<HRESULT>(E_INVALIDARG);
    const ULONG count = value->parray->rgsabound[0].cElements;
    const auto* bytes = static_cast<const uint8_t*>(value->parray->pvData);
    // The length test comes first so that both reads stay inside the array. Bytes 14 and 15 form a
    // little-endian 16-bit number that must be 1; in a BITMAPINFOHEADER this is the bits per
    // pixel. A 24-bit image has 24 in byte 14 and is refused.
    if (count < 16 || bytes[14] != 1 || bytes[15] != 0) throw kHrNotMonochromeBitmap;
    // Setting the same image again returns early, so it does not register as a change.
    if (SameBytes(data_, *value)) return S_OK;
    return SetVariantProperty(&data_, *this, kIdStampData, *value, true);
  });
}

HRESULT CHVCommonStamp::get_Name(BSTR* pVal) {
  return StampOut("get_Name", pVal, [&]() -> HRESULT {
    *pVal = nullptr;
    // A stamp that is not identified yet has nothing to load, so its current name, possibly null,
    // is returned as it is.
    if (Identified()) EnsurePropertyLoaded(kIdName);
    return CopyText(name_, pVal);
  });
}

HRESULT CHVCommonStamp::put_Name(BSTR newVal) {
  return StampMember("put_Name", [&]() -> HRESULT {
    // The id must be known before the name changes. With id 0 the URL is built from name_, so a
    // rename would otherwise address the stamp under its new name, which the server does not know
    // yet.
    if (id_ == 0) EnsurePropertyLoaded(kIdId);
    if (SysStringLen(newVal) == 0) throw kHrInvalidObjectName;
    HRESULT hr = SetBstrProperty(&name_.m_str, newVal, kIdName, true);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVCommonStamp::get_IsPublic(VARIANT_BOOL* pVal) {
  return StampOut("get_IsPublic", pVal, [&]() -> HRESULT {
    // Loading the id has a wanted side effect: the reply goes through TakeReplyRoot, which sets
    // public_ from the root element.
    if (id_ == 0) EnsurePropertyLoaded(kIdId);
    *pVal = public_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CHVCommonStamp::get_OwnerSID(BSTR* pVal) {
  return StampOut("get_OwnerSID", pVal, [&]() -> HRESULT {
    *pVal = nullptr;
    // A public stamp has no owner: its record carries none to load.
    if (!public_ || !kindKnown_) EnsurePropertyLoaded(kIdStampOwnerSid);
    return CopyText(ownerSid_, pVal);
  });
}

HRESULT CHVCommonStamp::Create(IDispatch* Database, BSTR Name, VARIANT_BOOL IsPublic) {
  return StampMember("Create", [&]() -> HRESULT {
    // Refuses an object that already stands for a stored stamp; one with no id may still be
    // created.
    if (!new_ && id_ > 0) throw Hr(0x80040307u);  // "Create cannot be called on an object that already exists ..."
    public_ = IsPublic != VARIANT_FALSE;
    kindKnown_ = true;
    new_ = true;
    HRESULT hr = SetBstrProperty(&name_.m_str, Name, kIdName, true);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    hr = put_Connection(Database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The header is queued before Update so that it travels with the creating request. As in
    // WebDAV, a false Overwrite asks the server to refuse and not replace an existing stamp of
    // that name.
    PropVal overwrite(kHeaderOverwrite, kKindBool);
    overwrite.SetBool(VARIANT_FALSE);
    AddPendingHeader(overwrite);
    hr = IHVObjectImpl::Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVCommonStamp::Delete() {
  return StampMember("Delete", [&]() -> HRESULT {
    if (!Identified()) throw kHrNotIdentified;
    PropVal::List headers;
    PropVal full(kHeaderFullDelete, kKindBool);
    full.SetBool(VARIANT_FALSE);
    headers.push_back(std::move(full));
    RequestContext context;
    GetSession(false)->SendRequest(L"DELETE", GetObjectUrl(), headers, context, 0);
    // Cleared only after the request has gone through. The URL depends on both values, and a
    // request that throws leaves the stamp still identified.
    name_.Empty();
    id_ = 0;
    return S_OK;
  });
}

HRESULT CHVCommonStamp::Import(BSTR Path) {
  return StampMember("Import", [&]() -> HRESULT {
    CComVariant bytes;
    LoadBitmapFile(Path, bytes, true);
    // Going through put_Data applies the same monochrome check and the same shortcut for an
    // unchanged image as a direct assignment.
    HRESULT hr = put_Data(bytes);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

// ---- the collection ----

CHVCommonStampCollection::~CHVCommonStampCollection() {
  TraceA("CHVCommonStampCollection::~CHVCommonStampCollection");
}

void CHVCommonStampCollection::Init(IHVObjectImpl& source, bool isPublic) {
  TraceA("CHVCommonStampCollection::Init");
  // The connection comes first because GetSession below depends on it.
  InheritConnection(source);
  public_ = isPublic;
  RequestContext context;
  GetSession(false)->Send(L"GET", isPublic ? L"/+HV/stamp/public" : L"/+HV/stamp/personal", context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdCol) throw kHrBadResponse;
  auto rows = std::make_shared<Rows>();
  // A reply without children is a valid empty list, and the collection then has no rows.
  if (context.tree->children) *rows = *context.tree->children;
  SetRows(std::move(rows));
}

CComPtr<IDispatch> CHVCommonStampCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVCommonStampCollection::instantiateChild");
  // The collection passes itself as the source, so each stamp inherits its connection, and the
  // stamp's kind is that of the listing.
  return CHVCommonStamp::CreateForDispatch(*this, row, public_);
}

namespace {

// The initialiser runs when the module loads and fills the shared factory table; the bool exists
// only to give it something to initialise. The factories should not be used before that, for
// example from another file's static initialiser.
const bool registered = [] {
  StampFactories& makers = StampMakers();
  makers.byId = [](IHVObjectImpl& repository, LONG id, bool isPublic) {
    return CHVCommonStamp::CreateForDispatch(repository, id, isPublic);
  };
  makers.byName = [](IHVObjectImpl& repository, BSTR name, bool isPublic) {
    return CHVCommonStamp::CreateForDispatch(repository, name, isPublic);
  };
  makers.all = [](IHVObjectImpl& repository, bool isPublic) {
    CHVCommonStampCollection* collection = CreateCollectionObject<CHVCommonStampCollection>();
    // Holds the new collection before Init sends its request, so a failure there releases it.
    CComPtr<IDispatch> dispatch(collection->GetSelfDispatch());
    collection->Init(repository, isPublic);
    return dispatch;
  };
  return true;
}();

}  // namespace

OBJECT_ENTRY_AUTO(CLSID_HVCommonStamp, CHVCommonStamp)

}  // namespace repoclient::content
