/*
 * Holds the part of an annotation that does not depend on its kind: id, comment, flags, creator,
 * page and the list of pending changes. Setters check protection, change a field and raise the
 * dirty flag. CollectChanges later asks the kind for its own values through
 * AppendAnnotationProperties, adds the common ones and moves them all into the element to send.
 * Objects come from a table of creators indexed by kind, with CHVAnnotation as the fallback where
 * a kind has no entry. Protection can only refuse a change once SetAnnotationConnection has
 * supplied a session, because MayChange lets everything pass without one.
 */
#include "content/annotation.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "content/content_ids.h"
#include "globalmem.h"
#include "wire/com_errors.h"
#include "wire/prop_kinds.h"
#include "wire/text_convert.h"
#include "wire/trace.h"
#include "sddl.h"

namespace repoclient::content {

using namespace wireformat::annid;
namespace ann = wireformat::ann;

namespace {

// A null field answers S_OK with a null BSTR, while an allocated empty string is copied as an
// empty string, so callers can tell the two apart.
HRESULT CopyBstr(const CComBSTR& field, BSTR* out) {
  *out = nullptr;
  if (!field) return S_OK;
  *out = SysAllocStringLen(field, field.Length());
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Null and "" both count as empty here, since CComBSTR gives length 0 for a null string.
bool Empty(const CComBSTR& text) { return text.Length() == 0; }

// An empty `b` matches nothing, not even an empty `a`; MayChange relies on this to refuse when a
// SID was never filled in.
bool Same(const std::wstring& a, const CComBSTR& b) {
  return !Empty(b) && a == std::wstring_view(b.m_str, b.Length());
}

// The canonical text of a SID text from the server: "S-1-" and then what
// the system's conversion takes (an authority of any number of digits).
CComBSTR CanonicalSid(const std::wstring& text) {
  // ConvertStringSidToSidW also takes two-letter aliases such as "BA"; the prefix test refuses
  // those before the call.
  if (text.compare(0, 4, L"S-1-") != 0) throw kHrBadResponse;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &sid) || sid == nullptr) throw kHrBadResponse;
  LPWSTR canonical = nullptr;
  const BOOL converted = ConvertSidToStringSidW(sid, &canonical);
  // The binary SID is freed before the result is tested, so the failure path below does not leak
  // it.
  LocalFree(sid);
  if (!converted || canonical == nullptr) throw static_cast<HRESULT>(E_FAIL);
  CComBSTR result(canonical);
  // CComBSTR made its own copy above, so the system's buffer can go before the copy is checked.
  LocalFree(canonical);
  if (!result) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return result;
}

}  // namespace

// ---- IHVAnnotationImpl ----

IHVAnnotationImpl::IHVAnnotationImpl() { TraceA("IHVAnnotationImpl::IHVAnnotationImpl"); }

IHVAnnotationImpl::~IHVAnnotationImpl() {
  TraceA("IHVAnnotationImpl::~IHVAnnotationImpl");
  changes_.clear();
  database_.Release();
  session_.Release();
  pageLock_.Release();
}

HRESULT IHVAnnotationImpl::get_ID(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = id();
  return S_OK;
}

HRESULT IHVAnnotationImpl::get_Type(Annotation_Type* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_Type", [&]() -> HRESULT {
    *pVal = GetAnnotationType();
    return S_OK;
  });
}

HRESULT IHVAnnotationImpl::get_Comment(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_Comment", [&] { return CopyBstr(comment_, pVal); });
}

// A null newVal leaves the comment null, and an empty BSTR leaves an empty string. CommonValues
// keeps that difference: the first becomes an absent comment, the second a present one of length
// 0.
HRESULT IHVAnnotationImpl::put_Comment(BSTR newVal) {
  return Member("put_Comment", [&]() -> HRESULT {
    CheckAnnotationProtection();
    comment_.Empty();
    if (newVal != nullptr) comment_.Attach(SysAllocStringLen(newVal, SysStringLen(newVal)));
    dirty_ = true;
    return S_OK;
  });
}

// Id 0 marks an annotation that is not stored yet, so it answers 0.0 instead of whatever created_
// holds.
HRESULT IHVAnnotationImpl::get_Created(DATE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_Created", [&]() -> HRESULT {
    *pVal = id_ != 0 ? created_ : 0.0;
    return S_OK;
  });
}

HRESULT IHVAnnotationImpl::get_LastModified(DATE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_LastModified", [&]() -> HRESULT {
    *pVal = id_ != 0 ? lastModified_ : 0.0;
    return S_OK;
  });
}

// Resolves the name on first use and keeps it in creatorName_, so later calls do not go to the
// database again. Without a creator SID the answer is an allocated empty string, not null; with
// one, a database must be connected unless the name is already kept.
HRESULT IHVAnnotationImpl::get_CreatorName(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_CreatorName", [&]() -> HRESULT {
    if (Empty(creatorSid_)) {
      *pVal = SysAllocString(L"");
      return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    if (Empty(creatorName_)) {
      if (!database_) throw kHrNoConnectionSet;
      CComBSTR name;
      HRESULT hr = database_->GetTrusteeNameFromSID(creatorSid_, &name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      creatorName_.Attach(name.Detach());
    }
    return CopyBstr(creatorName_, pVal);
  });
}

HRESULT IHVAnnotationImpl::get_CreatorSID(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_CreatorSID", [&] { return CopyBstr(creatorSid_, pVal); });
}

HRESULT IHVAnnotationImpl::get_Protected(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_Protected", [&]() -> HRESULT {
    *pVal = protected_;
    return S_OK;
  });
}

HRESULT IHVAnnotationImpl::put_Protected(VARIANT_BOOL newVal) {
  return Member("put_Protected", [&]() -> HRESULT {
    // Checked against the old flag: on a stored annotation that is protected, only the creator or
    // owner gets as far as clearing it.
    CheckAnnotationProtection();
    protected_ = newVal;
    dirty_ = true;
    return S_OK;
  });
}

HRESULT IHVAnnotationImpl::get_PageNum(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_PageNum", [&]() -> HRESULT {
    *pVal = pageNum_;
    return S_OK;
  });
}

HRESULT IHVAnnotationImpl::get_IsPrivate(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_IsPrivate", [&]() -> HRESULT {
    *pVal = private_;
    return S_OK;
  });
}

HRESULT IHVAnnotationImpl::put_IsPrivate(VARIANT_BOOL newVal) {
  return Member("put_IsPrivate", [&]() -> HRESULT {
    CheckAnnotationProtection();
    private_ = newVal;
    dirty_ = true;
    return S_OK;
  });
}

// Changes are keyed by property id, so recording the same id twice sends only the later value. The
// id is copied out first because `value` is moved from in the next statement.
void IHVAnnotationImpl::Record(PropVal value, bool asProperty) {
  const ULONG id = value.id;
  changes_.insert_or_assign(id, PendingChange{std::move(value), asProperty});
  dirty_ = true;
}

// VariantCopy makes a deep copy, so the caller may clear its VARIANT afterwards.
void IHVAnnotationImpl::RecordVariant(ULONG id, const VARIANT& value) {
  PropVal p(id);
  ThrowIfFailed(VariantCopy(&p.value, &value));
  Record(std::move(p), true);
}

void IHVAnnotationImpl::RecordLong(ULONG id, LONG value) {
  PropVal p(id);
  p.value.vt = VT_I4;
  p.value.lVal = value;
  Record(std::move(p), true);
}

void IHVAnnotationImpl::RecordBool(bool flag, ULONG id) {
  PropVal p(id);
  p.SetBool(flag ? VARIANT_TRUE : VARIANT_FALSE);
  Record(std::move(p), true);
}

// A null text still records the id, with the value left as the PropVal constructor made it.
// Otherwise p.value takes ownership of the copy, and SysStringLen keeps characters after an
// embedded null.
void IHVAnnotationImpl::RecordString(ULONG id, BSTR text, bool asProperty) {
  PropVal p(id);
  if (text != nullptr) {
    BSTR copy = SysAllocStringLen(text, SysStringLen(text));
    if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    p.value.vt = VT_BSTR;
    p.value.bstrVal = copy;
  }
  Record(std::move(p), asProperty);
}

// Moves everything to be sent into `element` and leaves the annotation with no pending changes.
// `changed` is decided before the common values are added, so it reports values from the kind or
// from the Record methods, not comment or flags as such. A stored annotation that is not dirty
// adds nothing to the element.
void IHVAnnotationImpl::CollectChanges(PropVal& element, bool& changed, bool& isNew) {
  changed = isNew = false;
  // Must come before the hook: the kinds return early from AppendAnnotationProperties when not
  // dirty, and a new annotation has to send its values even if nobody touched them.
  if (id_ == 0) dirty_ = true;
  AppendAnnotationProperties();
  if (!changes_.empty()) {
    dirty_ = true;
    changed = true;
  }
  // A new annotation is named by its temporary id, a stored one by its real id and only when there
  // is something to send.
  if (id_ == 0) {
    isNew = true;
    dirty_ = true;
    RecordLong(kTempId, tempId_);
  } else if (dirty_) {
    RecordLong(kId, id_);
  }
  // Comment and flags go out together whenever anything does, because the setters note only that
  // something changed and not which field.
  if (dirty_) {
    RecordLong(kType, static_cast<LONG>(GetAnnotationType()));
    RecordString(kComment, comment_, false);
    RecordBool(protected_ != 0, kProtect);
    RecordBool(private_ != 0, kPrivate);
  }
  for (auto& [id, change] : changes_) {
    if (change.asProperty) {
      element.AddProperty(std::move(change.value));
    } else {
      element.AddChild(std::move(change.value));
    }
  }
  // The loop moved the values out, so the entries left behind must not be sent again.
  changes_.clear();
  dirty_ = false;
}

// Refuses only when the annotation is stored, protected and connected to a session, and the
// session's user is neither creator nor owner. For example, id 7 with protected_ set passes for
// its owner, and id 0 passes for anyone.
bool IHVAnnotationImpl::MayChange() {
  if (id_ == 0 || protected_ == 0 || !session_) return true;
  std::wstring user;
  session_->GetUserSid(user);
  // Only a known creator or owner is let through: a SID that is not known
  // matches nobody.
  return Same(user, creatorSid_) || Same(user, ownerSid_);
}

void IHVAnnotationImpl::CheckAnnotationProtection() {
  if (!MayChange()) throw kHrProtectedAnnotation;
}

// Loads values without raising the dirty flag, so loading alone gives CollectChanges nothing to
// send for a stored annotation. An empty SID argument keeps the SID already held, and an absent
// comment becomes a null one.
void IHVAnnotationImpl::SetCommonAnnotationValues(const std::optional<std::wstring>& comment, bool isPrivate,
                                                  IHVPage* page, DATE created, DATE lastModified,
                                                  const std::wstring& creatorSid, const std::wstring& ownerSid,
                                                  bool isProtected) {
  // Both SIDs are converted into locals first, so a malformed one throws before any field has
  // changed.
  CComBSTR creator, owner;
  if (!creatorSid.empty()) creator = CanonicalSid(creatorSid);
  if (!ownerSid.empty()) owner = CanonicalSid(ownerSid);
  if (creator) creatorSid_.Attach(creator.Detach());
  if (owner) ownerSid_.Attach(owner.Detach());
  protected_ = isProtected ? VARIANT_TRUE : VARIANT_FALSE;
  private_ = isPrivate ? VARIANT_TRUE : VARIANT_FALSE;
  if (page != nullptr) {
    LONG number = 0;
    HRESULT hr = page->get_PageNum(&number);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComBSTR pageId;
    hr = page->get_PageID(&pageId);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Number and id are stored only after both calls succeeded, so they cannot come from two
    // different pages.
    pageNum_ = number;
    pageId_.Attach(pageId.Detach());
  }
  comment_.Empty();
  if (comment) {
    comment_.Attach(SysAllocStringLen(comment->data(), static_cast<UINT>(comment->size())));
    if (!comment_) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  created_ = created;
  lastModified_ = lastModified;
  // Has to stay last, because MayChange reads the flag and SIDs stored above. It also reads the id
  // and session, which must be set before this call or the geometry stays unlocked.
  if (!MayChange()) ProtectGeometry();
}

// Does not raise the dirty flag: assigning a page is not by itself a change to send.
void IHVAnnotationImpl::SetPage(LONG pageNum, BSTR pageId) {
  pageNum_ = pageNum;
  pageId_.Empty();
  if (pageId != nullptr) {
    pageId_.Attach(SysAllocStringLen(pageId, SysStringLen(pageId)));
    if (!pageId_) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
}

// Overwrites only the common fields of `r`; the kind's Values fills in the rest beforehand. Null
// strings become absent optionals.
void IHVAnnotationImpl::CommonValues(AnnotationRecord& r) const {
  r.id = id();
  r.tempId = tempId_;
  r.creatorSid.reset();
  if (creatorSid_) r.creatorSid = std::wstring(creatorSid_.m_str, creatorSid_.Length());
  r.created = created_;
  r.lastModified = lastModified_;
  r.isProtected = protected_ != 0;
  r.isPrivate = private_ != 0;
  r.comment.reset();
  if (comment_) r.comment = std::wstring(comment_.m_str, comment_.Length());
}

// Each pointer is assigned only when it differs, so repeating the call with the same connection
// changes nothing. MayChange needs the session and get_CreatorName the database.
void SetAnnotationConnection(IHVAnnotationImpl& a, IHVDatabase* database, IHVLock* lock, IHVSession* session) {
  if (a.database_ != database) a.database_ = database;
  if (a.pageLock_ != lock) a.pageLock_ = lock;
  if (a.session_ != session) a.session_ = session;
}

// On success the caller owns the reference in `out`; on a throw `out` is null.
void GetDispatchOrThrow(IUnknown* object, IDispatch** out) {
  *out = nullptr;
  if (object == nullptr) throw static_cast<HRESULT>(E_FAIL);
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out)));
}

// Null means that the object does not answer kIidAnnotationImpl. ImplEntry hands out its pointer
// without AddRef, so the caller has to keep `object` alive and must not release the result.
IHVAnnotationImpl* AnnotationImplOf(IUnknown* object) {
  if (object == nullptr) return nullptr;
  void* impl = nullptr;
  if (FAILED(object->QueryInterface(kIidAnnotationImpl, &impl))) return nullptr;
  return static_cast<IHVAnnotationImpl*>(impl);
}

// ---- factories ----

std::array<AnnotationCreator, 18>& AnnotationCreators() {
  // A function-local static is built on first call, so static initializers in other source files
  // can register creators whatever order they run in. Entries start out null.
  static std::array<AnnotationCreator, 18> creators{};
  return creators;
}

MadeAnnotation CreateAnnotation(const AnnotationRecord& values) {
  // This test also guards the index into the 18-entry table below.
  if (!wireformat::IsAnnotationKind(values.type)) throw static_cast<HRESULT>(E_FAIL);
  AnnotationCreator creator = AnnotationCreators()[static_cast<size_t>(values.type)];
  return creator != nullptr ? creator(values) : CHVAnnotation::Create(values);
}

// Starts from the kind's default values. Id 0 makes CollectChanges treat the object as new, and
// tempId is what it then sends to identify it.
MadeAnnotation CreateDefaultAnnotation(int32_t kind, LONG tempId) {
  if (!wireformat::IsAnnotationKind(kind)) throw static_cast<HRESULT>(E_FAIL);
  MadeAnnotation made = CreateAnnotation(wireformat::DefaultAnnotation(kind));
  made.impl->SetId(0);
  made.impl->SetTempId(tempId);
  return made;
}

// Reads the whole file into a byte array. With skipFileHeader the first 14 bytes, the
// BITMAPFILEHEADER, are left out: a 1000-byte file yields 986 bytes.
void LoadBitmapFile(const wchar_t* path, VARIANT& out, bool skipFileHeader) {
  if (path == nullptr) throw kHrFileRead;
  std::string narrow;
  if (!WideToUtf8(path, narrow)) throw kHrFileRead;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(narrow.c_str(), "rb"), &std::fclose);
  if (!file) throw kHrFileRead;
  if (skipFileHeader) {
    // A file shorter than the header has no bitmap after it.
    if (std::fseek(file.get(), 0, SEEK_END) != 0 || std::ftell(file.get()) < 14 ||
        std::fseek(file.get(), 14, SEEK_SET) != 0)
      throw kHrNotMonochromeBitmap;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + n);
    // A short read means end of file or an error; ferror after the loop tells which. A file of
    // 70000 bytes read from its start takes two rounds, 65536 and 4464.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) throw kHrFileRead;
  // `out` is cleared only now, so a file that cannot be read leaves the caller's old value in
  // place.
  VariantClear(&out);
  ThrowIfFailed(BytesToVariant(bytes, &out));
}

// Initializes `out` without clearing it, so a value it still owns would leak; LoadBitmapFile
// clears it first for that reason. No bytes give an array of length zero, not VT_EMPTY.
HRESULT BytesToVariant(const std::vector<uint8_t>& bytes, VARIANT* out) {
  VariantInit(out);
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (a == nullptr) return E_OUTOFMEMORY;
  if (!bytes.empty()) {
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(a, &data);
    if (FAILED(hr)) {
      SafeArrayDestroy(a);
      return hr;
    }
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(data));
    SafeArrayUnaccessData(a);
  }
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = a;
  return S_OK;
}

// ---- CHVAnnotation ----

MadeAnnotation CHVAnnotation::Create(const AnnotationRecord& values) {
  CComObject<CHVAnnotation>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAnnotation>::CreateInstance(&object));
  MadeAnnotation made;
  // CreateInstance returns an object with a reference count of zero, so the interface goes into
  // `made` before the values are copied.
  made.object = static_cast<IHVAnnotation*>(object);
  object->values_ = values;
  made.impl = object;
  return made;
}

// Adds no reference, unlike an ordinary interface query; AnnotationImplOf depends on that.
HRESULT CHVAnnotation::ImplEntry(void* self, REFIID, void** ppv) {
  *ppv = static_cast<IHVAnnotationImpl*>(static_cast<CHVAnnotation*>(self));
  return S_OK;
}

// Once dirty, all values of the kind are recorded, not just the changed ones.
// LimitAnnotationValues works on values_ itself, so the object afterwards holds what was sent.
void CHVAnnotation::AppendAnnotationProperties() {
  if (!dirty()) return;
  wireformat::LimitAnnotationValues(values_);
  for (wireformat::AnnotationValue& v : wireformat::AnnotationKindValues(values_))
    Record(std::move(v.value), v.asProperty);
}

namespace {

// Zero width or height is bad too: left 10 and right 10 fails.
bool BadRect(const wireformat::AnnotationRect& r) {
  return r.left < 0 || r.top < 0 || r.right < 0 || r.bottom < 0 || r.right <= r.left || r.bottom <= r.top;
}

bool Linked(int32_t type) {
  return type == ann::kHighlight || type == ann::kBlackout || type == ann::kStrikeout || type == ann::kUnderline;
}

}  // namespace

// Only the rectangle lists of the four text-marking kinds are checked; other kinds pass.
bool CHVAnnotation::HasInvalidRectangle() {
  if (!Linked(values_.type)) return false;
  for (const auto& r : values_.rects)
    if (BadRect(r)) return true;
  return false;
}

bool CHVAnnotation::HasInvalidPoint() {
  if (values_.type == ann::kAttachment) return values_.position.x < 0 || values_.position.y < 0;
  if (values_.type == ann::kCallout) return values_.focus.x < 0 || values_.focus.y < 0;
  return false;
}

// An end equal to the start passes; only a reversed range is invalid.
bool CHVAnnotation::HasInvalidTextPosition() { return Linked(values_.type) && values_.end < values_.start; }

AnnotationRecord CHVAnnotation::Values() {
  AnnotationRecord r = values_;
  CommonValues(r);
  return r;
}

// Replaces all kind values at once but keeps the type the object was made with. Both checks come
// before the assignment, so a refused call changes nothing. With locked geometry the record must
// repeat the present rectangles and points exactly.
void CHVAnnotation::SetKindValues(const AnnotationRecord& v) {
  CheckAnnotationProtection();
  if (geometryLocked_ && (v.rects != values_.rects || v.points != values_.points || v.rect != values_.rect ||
                          v.position != values_.position || v.begin != values_.begin ||
                          v.finish != values_.finish || v.focus != values_.focus))
    throw kHrProtectedAnnotation;
  AnnotationRecord common = values_;
  values_ = v;
  values_.type = common.type;
  SetDirty();
}

}  // namespace repoclient::content
