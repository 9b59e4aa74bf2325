/*
 * Presents one server volume to COM clients as an object whose properties are read and written
 * through HTTP requests. GetObjectUrl addresses the volume by its numeric id when there is one and
 * otherwise by its name. A read brings back a property tree that ReadProperty spreads over the
 * fields; changes go out as a PUT, whose headers may supply the id. Many method bodies run inside
 * GuardComMethod, where helpers report failure by throwing HRESULT codes. Several methods that
 * hand out related objects first require a server object with no attach pending.
 */
#include "server/volume_object.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"
#include "protocol/self_dispatch.h"
#include "entries/volume_hooks.h"
#include "server/volume_collection.h"
#include "rights/effective_rights.h"
#include "server/volume_rights.h"
#include "server/volume_stats.h"

namespace repoclient {

using namespace volume_ids;

namespace {

// Plain range tests keep the path check independent of the locale, so an accented letter does not
// count as a drive or server letter.
bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The 32-bit value of a reply value; a value that does not convert fails
// the read with the conversion's code.
LONG AsLong(const VARIANT& value) {
  // A VT_I4 is taken as it stands. Other types are converted: the string 12 gives 12, while a
  // number above 2147483647 fails with DISP_E_OVERFLOW.
  if (value.vt == VT_I4) return value.lVal;
  CComVariant converted;
  ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_I4));
  return converted.lVal;
}

void Assign(CComBSTR& field, const VARIANT& value) {
  // A value that is not a string is converted and passed back in; the second call sees VT_BSTR, so
  // the recursion is one level deep.
  if (value.vt != VT_BSTR) {
    CComVariant converted;
    ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_BSTR));
    Assign(field, converted);
    return;
  }
  field = value.bstrVal;
  // A null source leaves a null field without error; a null field after a non-null source means
  // the copy could not be allocated.
  if (value.bstrVal != nullptr && field.m_str == nullptr) throw E_OUTOFMEMORY;
}

}  // namespace

// Accepts a null path, a drive path, a UNC path and text without a colon. D:\data passes the drive
// test and \\srv1\vol the UNC test; media\one passes because the loop finds no colon, and so does
// an empty string. \\?\C:\x is refused: the question mark is neither letter nor digit, so the loop
// runs and meets the colon. The tests short-circuit, so no character after the terminator is read.
bool IsUncOrRelativePath(const wchar_t* path) {
  if (path == nullptr) return true;
  if (IsAsciiLetter(path[0]) && path[1] == L':') return true;
  if (path[0] == L'\\' && path[1] == L'\\' && (IsAsciiLetter(path[2]) || IsAsciiDigit(path[2]))) return true;
  for (const wchar_t* c = path; *c != 0; ++c)
    if (*c == L':') return false;
  return true;
}

// The pacing object is built on the first call and handed out by reference, so a change made
// through one caller's reference is seen by the others.
ProgressPacing& VolumeProgressPacing() {
  static ProgressPacing pacing;
  return pacing;
}

CHVVolume::CHVVolume() { TraceA("CHVVolume::CHVVolume"); }
CHVVolume::~CHVVolume() { TraceA("CHVVolume::~CHVVolume"); }

CComPtr<IDispatch> CHVVolume::GetSelfDispatch() { return SelfDispatch(static_cast<IHVVolume*>(this)); }

// Returns null when the object is not an IHVVolume or is another implementation of it. The pointer
// carries no reference of its own, since the one in typed is released on return; the caller must
// keep its reference to the volume while using the result.
CHVVolume* CHVVolume::FromDispatch(IDispatch* volume) {
  CComQIPtr<IHVVolume> typed(volume);
  return typed ? dynamic_cast<CHVVolume*>(typed.p) : nullptr;
}

// Builds a volume from an id or a name and reads it from the server before handing it out. A
// positive id decides the address, so a caller that knows only the name passes 0, and one that
// knows only the id passes a null name.
CComPtr<IDispatch> CHVVolume::CreateForDispatch(IHVObjectImpl& creator, LONG id, BSTR name) {
  TraceA("CHVVolume::CreateForDispatch");
  CComObject<CHVVolume>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVolume>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  // CreateInstance returns an object with a reference count of zero. This call takes the first
  // reference, so a throw further down releases the object through dispatch instead of leaking it.
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(creator);
  object->id_ = id;
  object->name_ = name;
  if (name != nullptr && object->name_.m_str == nullptr) throw E_OUTOFMEMORY;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Builds a volume from a row that was already received, filling the fields from that row instead
// of naming an address to fetch. Each value is looked for among the children first and then among
// the properties, so a child wins when both hold the same id.
CComPtr<IDispatch> CHVVolume::CreateForDispatch(IHVObjectImpl& creator, const PropVal& row) {
  TraceA("CHVVolume::CreateForDispatch");
  auto find = [&](ULONG id) -> const PropVal* {
    size_t at = 0;
    if (row.FindChild(id, &at)) return &(*row.children)[at];
    if (row.FindProperty(id, &at)) return &(*row.properties)[at];
    return nullptr;
  };
  const PropVal* id = find(kId);
  const PropVal* name = find(kName);
  // One of the two is enough to address the volume later; a row with neither cannot be tied to a
  // volume and is treated as a bad reply.
  if (id == nullptr && name == nullptr) throw kHrBadResponse;
  CComObject<CHVVolume>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVolume>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(creator);
  if (id != nullptr) object->id_ = AsLong(id->value);
  if (name != nullptr) Assign(object->name_, name->value);
  // The row is read as the volume's own element.
  PropVal element(kVolume, static_cast<USHORT>(1));
  // The element shares the row's lists instead of copying them, so the row's contents must not be
  // altered while Read works on the element.
  element.children = row.children;
  element.properties = row.properties;
  HRESULT hr = object->Read(element);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Getters use this to choose between the server and local values: a new volume without a name or
// server object answers from its fields.
bool CHVVolume::IsIdentified() { return name_.Length() > 0 || HasServerObject(); }

HttpUrlHvso CHVVolume::GetObjectUrl() {
  if (!IsIdentified()) throw kHrNotIdentified;
  // With id 7 the address is /+HV/vol plus the query parameter id=7. With id 0 and the name MEDIA,
  // the name becomes a further path segment after /+HV/vol.
  if (id_ > 0) {
    HttpUrlHvso url(L"/+HV/vol");
    url.AddQueryParam(L"id", std::to_wstring(id_));
    return url;
  }
  HttpUrlHvso url(L"/+HV/vol");
  url.AppendSegment(std::wstring_view(name_.m_str, name_.Length()));
  return url;
}

// Fetches the volume and leaves its element in context.tree, whichever of the two reply shapes
// came back. The caller's header list is not used; the request gets an empty one.
void CHVVolume::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVVolume::GetPropertiesFromServer");
  CComPtr<IHVSession> session = GetSession(false);
  PropVal::List headers;
  session->SendRequest(L"GET", GetObjectUrl(), headers, context, 0);
  if (!context.tree) return;
  CheckMultiStatusReply(*context.tree);
  if (context.tree->id == kIdMultiStatus) {
    // The one resource of a multistatus reply is the volume's element.
    auto element = std::make_shared<PropVal>(kVolume, static_cast<USHORT>(1));
    // Only the first child is used. A multistatus reply without children leaves the element empty,
    // so no field is changed from it.
    if (context.tree->children && !context.tree->children->empty()) {
      const PropVal& row = context.tree->children->front();
      element->children = row.children;
      element->properties = row.properties;
    }
    // This must come after the lists are taken over, because row refers into the old tree, which
    // this assignment may free. The lists survive through their shared pointers.
    context.tree = element;
  }
}

// Stores one record of a reply in its field. True means the id was recognised, false that it is
// not one of the volume's own; a value that cannot be converted throws.
bool CHVVolume::ReadProperty(const PropVal& record) {
  const VARIANT& v = record.value;
  switch (record.id) {
    case kId: id_ = AsLong(v); return true;
    case kName: Assign(name_, v); return true;
    case kRemovablePath: Assign(removablePath_, v); return true;
    case kFixedPath: Assign(fixedPath_, v); return true;
    case kMaxSize:
      // The limit arrives as 64 bits but is kept in a LONG, so only the low 32 bits are stored:
      // 5000 stays 5000, and 4294967295 becomes -1. Going through AsLong would instead fail on
      // values above 2147483647.
      if (v.vt == VT_I8) {
        sizeLimit_ = static_cast<LONG>(static_cast<uint32_t>(v.llVal & 0xFFFFFFFF));
      } else {
        CComVariant wide;
        ThrowIfFailed(VariantChangeType(&wide, &v, 0, VT_I8));
        sizeLimit_ = static_cast<LONG>(static_cast<uint32_t>(wide.llVal & 0xFFFFFFFF));
      }
      return true;
    case kLocalId: Assign(uniqueId_, v); return true;
    case kIsMounted: {
      CComVariant b;
      ThrowIfFailed(VariantChangeType(&b, &v, 0, VT_BOOL));
      isMounted_ = b.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    }
    case kSourceId: sourceVolumeId_ = AsLong(v); return true;
    // The flags are a bit set, so a VT_I4 that reads as negative is fine: the cast keeps its bits,
    // including the top one.
    case kFlags: flags_ = static_cast<ULONG>(AsLong(v)); return true;
    // Meeting the volume element settles the object: from here RequireSettledServerObject no
    // longer refuses it for a pending attach, and Create refuses a volume that has a server
    // object.
    case kVolume: attachPending_ = false; return true;
    default: return false;
  }
}

// Takes only the name and id from an update's records. The volume element is recognised but,
// unlike in ReadProperty, leaves attachPending_ alone.
bool CHVVolume::ReadUpdatedProperty(const PropVal& record) {
  switch (record.id) {
    case kName: Assign(name_, record.value); return true;
    case kId: id_ = AsLong(record.value); return true;
    case kVolume: return true;
    default: return false;
  }
}

// Sends changes as one PUT, with first as the element's properties and second as its children.
// When both are null or empty nothing is sent, and reply and id_ stay as they were.
void CHVVolume::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                       std::shared_ptr<PropVal>& reply) {
  TraceA("CHVVolume::SendPropertiesToServer");
  if ((!first || first->empty()) && (!second || second->empty())) return;
  auto body = std::make_shared<PropVal>(kVolume, static_cast<USHORT>(1));
  if (second) body->children = std::make_shared<PropVal::List>(*second);
  if (first) body->properties = std::make_shared<PropVal::List>(*first);
  RequestContext context;
  // The same context member takes the body out and is examined for the reply afterwards, so the
  // body must be complete before SendRequest.
  context.tree = body;
  CComPtr<IHVSession> session = GetSession(false);
  session->SendRequest(L"PUT", GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // The header list is searched again after the request for the volume's id. Once a positive id is
  // stored, later addresses use it instead of the name. A header of another type than VT_I4 is
  // refused, not converted.
  auto header = FindPropVal(headers, kHeaderId);
  if (header != headers.end()) {
    if (header->value.vt != VT_I4) throw kHrBadResponse;
    id_ = header->value.lVal;
    MarkPropertyLoaded(kId);
  }
  reply = context.tree;
}

// ---- property accessors ----

HRESULT CHVVolume::GetFlag(const char* trace, VARIANT_BOOL* result, ULONG mask) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kFlags);
    *result = (flags_ & mask) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// The flag properties share the single word flags_ and are recorded under the one id kFlags, so
// mask must name just the bit meant.
HRESULT CHVVolume::PutFlag(const char* trace, ULONG mask, VARIANT_BOOL set) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    ThrowIfFailed(SetFlagProperty(&flags_, kFlags, mask, set));
    return S_OK;
  });
}

HRESULT CHVVolume::PutPath(BSTR* field, BSTR value, ULONG id, const char* trace) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    CComBSTR empty(L"");
    // A null or zero-length value is replaced by the local string, which has to live until
    // SetBstrProperty returns.
    BSTR stored = value == nullptr || SysStringLen(value) == 0 ? empty.m_str : value;
    // The check comes before the store, so a refused path leaves both the field and the recorded
    // changes untouched.
    if (!IsUncOrRelativePath(stored)) throw kHrInvalidVolumePath;
    ThrowIfFailed(SetBstrProperty(field, stored, id, false));
    return S_OK;
  });
}

HRESULT CHVVolume::get_RemovablePath(BSTR* pVal) {
  TraceA("CHVVolume::get_RemovablePath");
  return GetBstrProperty(removablePath_.m_str, pVal, kRemovablePath);
}
HRESULT CHVVolume::put_RemovablePath(BSTR newVal) {
  return PutPath(&removablePath_.m_str, newVal, kRemovablePath, "CHVVolume::put_RemovablePath");
}
HRESULT CHVVolume::get_FixedPath(BSTR* pVal) {
  TraceA("CHVVolume::get_FixedPath");
  return GetBstrProperty(fixedPath_.m_str, pVal, kFixedPath);
}
HRESULT CHVVolume::put_FixedPath(BSTR newVal) {
  return PutPath(&fixedPath_.m_str, newVal, kFixedPath, "CHVVolume::put_FixedPath");
}

// The getter and setter of a flag: the bit `mask` of HV:volflags.
#define HV_VOLUME_FLAG(Property, mask)                                      \
  HRESULT CHVVolume::get_##Property(VARIANT_BOOL* pVal) {                   \
    return GetFlag("CHVVolume::get_" #Property, pVal, mask);                \
  }                                                                         \
  HRESULT CHVVolume::put_##Property(VARIANT_BOOL newVal) {                  \
    return PutFlag("CHVVolume::put_" #Property, mask, newVal);              \
  }
// Each line yields a getter and a setter over one bit; the property name also forms the trace
// text.
HV_VOLUME_FLAG(ImagesFixed, volume_flags::kImagesFixed)
HV_VOLUME_FLAG(TextFixed, volume_flags::kTextFixed)
HV_VOLUME_FLAG(ElectFilesFixed, volume_flags::kElectFilesFixed)
HV_VOLUME_FLAG(ReadOnly, volume_flags::kReadOnly)
HV_VOLUME_FLAG(Offline, volume_flags::kOffline)
#undef HV_VOLUME_FLAG

HRESULT CHVVolume::get_IsLogical(VARIANT_BOOL* pVal) {
  // The macro is not used because there is no setter here: CreateLogical sets this bit itself.
  return GetFlag("CHVVolume::get_IsLogical", pVal, volume_flags::kLogical);
}
HRESULT CHVVolume::put_MarkFilesReadOnly(VARIANT_BOOL newVal) {
  // Setter and getter carry different names, so the macro cannot produce them, yet both work on
  // the same bit.
  return PutFlag("CHVVolume::put_MarkFilesReadOnly", volume_flags::kFilesReadOnly, newVal);
}
HRESULT CHVVolume::get_AreFilesReadOnly(VARIANT_BOOL* pVal) {
  return GetFlag("CHVVolume::get_AreFilesReadOnly", pVal, volume_flags::kFilesReadOnly);
}

HRESULT CHVVolume::get_SizeLimit(LONG* pVal) {
  TraceA("CHVVolume::get_SizeLimit");
  return GetLongProperty(pVal, kMaxSize, sizeLimit_);
}
HRESULT CHVVolume::put_SizeLimit(LONG newVal) {
  TraceA("CHVVolume::put_SizeLimit");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    PropVal change(kMaxSize, static_cast<USHORT>(VT_I4));
    change.value.vt = VT_I4;
    change.value.lVal = newVal;
    // The change is recorded before the field is set, so a failed recording leaves the old limit
    // in place.
    ThrowIfFailed(RecordPropValChange(kMaxSize, change));
    sizeLimit_ = newVal;
    return S_OK;
  });
}

HRESULT CHVVolume::get_UniqueID(BSTR* pVal) {
  TraceA("CHVVolume::get_UniqueID");
  return GetBstrProperty(uniqueId_.m_str, pVal, kLocalId);
}
HRESULT CHVVolume::get_IsMounted(VARIANT_BOOL* pVal) {
  TraceA("CHVVolume::get_IsMounted");
  return GetBoolProperty(pVal, kIsMounted, isMounted_);
}

HRESULT CHVVolume::get_Name(BSTR* pVal) {
  TraceA("CHVVolume::get_Name");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    EnsurePropertyLoaded(kName);
    ThrowIfFailed(name_.CopyTo(pVal));
    if (name_.m_str != nullptr && *pVal == nullptr) throw E_OUTOFMEMORY;
    return S_OK;
  });
}

HRESULT CHVVolume::put_Name(BSTR newVal) {
  TraceA("CHVVolume::put_Name");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    UINT length = SysStringLen(newVal);
    // SysStringLen gives 0 for a null string, so null is refused like an empty name. The limit
    // counts UTF-16 units, and 63 is still accepted.
    if (length < 1 || length > 63) throw kHrInvalidObjectName;
    ThrowIfFailed(SetBstrProperty(&name_.m_str, newVal, kName, true));
    return S_OK;
  });
}

HRESULT CHVVolume::get_ID(LONG* pVal) {
  TraceA("CHVVolume::get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    // A known id is returned without a load; 0 stands for not yet known.
    if (id_ == 0) EnsurePropertyLoaded(kId);
    *pVal = id_;
    return S_OK;
  });
}

// ---- objects handed out ----

void CHVVolume::RequireSettledServerObject() {
  // Both conditions matter: an object still waiting for its volume element is refused just like
  // one without a server object.
  if (attachPending_ || !HasServerObject()) throw kHrNotIdentified;
}

HRESULT CHVVolume::get_EffectiveRights(IDispatch** pVal) {
  TraceA("CHVVolume::get_EffectiveRights");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    RequireSettledServerObject();
    *pVal = CHVEffectiveRights::CreateForDispatch(*this, GetObjectUrl(), L"", 1).Detach();
    return S_OK;
  });
}

HRESULT CHVVolume::get_ACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) {
  TraceA("CHVVolume::get_ACLDisplayRights");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    RequireSettledServerObject();
    *pVal = CHVEffectiveRights::ForDisplay(*this, GetObjectUrl(), Trustee, 1).Detach();
    return S_OK;
  });
}

HRESULT CHVVolume::get_ACLDisplayRightsByName(BSTR Name, IDispatch** pVal) {
  TraceA("CHVVolume::get_ACLDisplayRightsByName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    RequireSettledServerObject();
    // The length comes from the BSTR, so embedded null characters survive, and a null argument
    // becomes an empty name instead of being dereferenced.
    const std::wstring name = Name ? std::wstring(Name, SysStringLen(Name)) : std::wstring();
    *pVal = CHVEffectiveRights::CreateForDispatch(*this, GetObjectUrl(), name, 1).Detach();
    return S_OK;
  });
}

HRESULT CHVVolume::get_Rights(IDispatch** pVal) {
  TraceA("CHVVolume::get_Rights");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    *pVal = CHVVolumeRights::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

// Each call builds a new statistics object that reads from the server, so figures already handed
// out are not refreshed by a later call.
HRESULT CHVVolume::get_Stats(IDispatch** pVal) {
  TraceA("CHVVolume::get_Stats");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    *pVal = CHVVolumeStats::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVVolume::get_SourceLogicalVolume(IDispatch** pVal) {
  TraceA("CHVVolume::get_SourceLogicalVolume");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    RequireSettledServerObject();
    // A source id of 0 gives S_OK with a null result, so callers must test the pointer as well as
    // the code. The null name suffices because a positive id decides the address.
    if (sourceVolumeId_ != 0) *pVal = CreateForDispatch(*this, sourceVolumeId_, nullptr).Detach();
    return S_OK;
  });
}

HRESULT CHVVolume::GetPhysicalVolumes(IDispatch** pVal) {
  TraceA("CHVVolume::GetPhysicalVolumes");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    CComPtr<IDispatch> list = CHVVolumeCollection::CreateEmpty();
    // FromDispatch is used only to reach Init; list holds the reference meanwhile and releases the
    // collection if Init throws.
    CHVVolumeCollection::FromDispatch(list)->Init(*this);
    *pVal = list.Detach();
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVVolume, CHVVolume)

namespace {
// The volumes of folders and documents (the entries room does not link
// this one).
const bool g_entryVolumesSet = [] {
  // The constant exists for its initialiser, which installs the hook during static initialisation.
  // Passing id 0 makes GetObjectUrl use the name.
  g_entryVolumeHooks.byName = [](IHVObjectImpl& creator, BSTR name) {
    return CHVVolume::CreateForDispatch(creator, 0, name);
  };
  return true;
}();
}  // namespace

}  // namespace repoclient
