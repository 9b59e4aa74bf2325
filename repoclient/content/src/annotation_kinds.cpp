/*
 * Implements the annotation kinds on a shared base, KindAnnotation, which keeps a record of plain
 * values (v_) beside live rectangle and point objects that callers can hold and edit. A Geometry
 * given to the constructor says which record fields have such objects and how they are checked.
 * Push carries values from the record into the objects and Pull brings them back, so code that
 * reads geometry from v_ has to Pull first. AppendAnnotationProperties asks the objects whether
 * they were modified, because such edits bypass the annotation's own setters. The initializer at
 * the end enters the classes in the table that CreateAnnotation uses.
 */
#include "content/annotation_kinds.h"

#include <algorithm>
#include <cstdlib>

#include "content/attachment.h"
#include "content/content_ids.h"
#include "content/page.h"
#include "content/page_text.h"
#include "content/sticky_note_history.h"
#include "globalmem.h"
#include "protocol/hv_session.h"
#include "wire/http_url.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"

namespace repoclient::content {

namespace ann = wireformat::ann;
using wireformat::AnnotationPoint;
using wireformat::AnnotationRect;

namespace {

HVRectStruct ToStruct(const AnnotationRect& r) { return {r.left, r.top, r.right, r.bottom}; }
AnnotationRect FromStruct(const HVRectStruct& r) { return {r.Left, r.Top, r.Right, r.Bottom}; }

bool Negative(const HVRectStruct& r) { return r.Left < 0 || r.Top < 0 || r.Right < 0 || r.Bottom < 0; }

// Equal edges count as invalid, so an all-zero rectangle fails.
bool StrictlyInvalid(const HVRectStruct& r) { return Negative(r) || r.Right <= r.Left || r.Bottom <= r.Top; }

// A zero Right or Bottom always passes (a placement by its corner).
bool LenientlyInvalid(const HVRectStruct& r) {
  // With left 50 and top 60, a right and bottom of 0 pass, but a right of 40 fails because it is
  // below 50 and not zero. Equal edges pass here, unlike in StrictlyInvalid.
  return Negative(r) || (r.Right < r.Left && r.Right != 0) || (r.Bottom < r.Top && r.Bottom != 0);
}

CComPtr<CComObject<CHVRectangle>> NewRectangle(const AnnotationRect& r) {
  CComPtr<CComObject<CHVRectangle>> made;
  // Attach takes over the reference that Create returns; plain assignment would add a second one
  // and leak the object.
  made.Attach(CHVRectangle::Create(ToStruct(r)));
  return made;
}

// The cast names the interface whose IUnknown base is meant.
IUnknown* Unknown(CHVRectangle* r) { return static_cast<IHVRectangle*>(r); }
IUnknown* Unknown(CHVPoint* p) { return static_cast<IHVPoint*>(p); }

CComPtr<CComObject<CHVPoint>> NewPoint(const AnnotationPoint& p) {
  CComPtr<CComObject<CHVPoint>> made;
  made.Attach(CHVPoint::Create(p.x, p.y));
  return made;
}

// An enumerator over a snapshot of child objects; a null entry (a break)
// is a null object, as Item answers it.
template <class T>
HRESULT EnumerateChildren(const std::vector<CComPtr<T>>& children, IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The list is copied now, so adding or removing children later does not disturb a running
  // enumeration. The objects themselves are shared, so a moved one shows its new values.
  std::vector<CComVariant> items(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    // A break keeps its place: point, break, point enumerates as three items.
    if (!children[i]) {
      items[i].vt = VT_DISPATCH;
      items[i].pdispVal = nullptr;
      continue;
    }
    CComPtr<IDispatch> d;
    HRESULT hr = children[i]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
    if (FAILED(hr)) return hr;
    // The variant takes a reference of its own; `d` drops its one at the end of the round.
    items[i] = d.p;
  }
  using Enum = CComObject<CComEnum<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, _Copy<VARIANT>>>;
  Enum* e = nullptr;
  HRESULT hr = Enum::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  // An empty vector has no element 0 to take the address of, so an empty range is passed as two
  // null pointers.
  VARIANT* first = items.empty() ? nullptr : static_cast<VARIANT*>(&items[0]);
  // AtlFlagCopy makes the enumerator copy the variants, so `items` may go away on return.
  hr = e->Init(first, first + items.size(), nullptr, AtlFlagCopy);
  if (SUCCEEDED(hr)) hr = e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  // CreateInstance left the reference count at zero, so a failed enumerator has no owner and is
  // deleted directly. After a successful query the caller's reference owns it.
  if (FAILED(hr)) delete e;
  return hr;
}

// A new object of the class with the values (not dirty: a stored
// annotation read from a reply sends nothing until it changes).
template <class Class>
MadeAnnotation MakeKind(const AnnotationRecord& values) {
  CComObject<Class>* object = nullptr;
  ThrowIfFailed(CComObject<Class>::CreateInstance(&object));
  MadeAnnotation made;
  // The new object has no references yet, so its interface goes into `made` before Init runs,
  // which allocates and can throw.
  made.object = object->GetSelfDispatch();
  object->Init(values);
  made.impl = object;
  return made;
}

}  // namespace

// ---- KindAnnotation ----

KindAnnotation::KindAnnotation(const AnnotationRecord& values, const Geometry& geometry)
    : v_(values), geometry_(geometry) {
  // Only the objects named by the geometry exist; rect_ stays null for other kinds. points_ runs
  // parallel to geometry_.points, and Pull and Push pair the two by index.
  if (geometry_.rect) rect_ = NewRectangle(v_.rect);
  for (auto field : geometry_.points) points_.push_back(NewPoint(v_.*field));
}

KindAnnotation::~KindAnnotation() = default;

// Copies the present state of the child objects into v_. Lists are rebuilt from scratch, and only
// where the geometry has them. A null point, which is a break, is written as (-1,-1): (5,5),
// break, (9,9) becomes (5,5), (-1,-1), (9,9).
void KindAnnotation::Pull() {
  if (rect_) v_.rect = FromStruct(rect_->value());
  for (size_t i = 0; i < points_.size(); ++i) {
    const HVPointStruct p = points_[i]->value();
    v_.*geometry_.points[i] = {p.x, p.y};
  }
  if (geometry_.rectList) {
    v_.rects.clear();
    for (const auto& r : rectList_) v_.rects.push_back(FromStruct(r->value()));
  }
  if (geometry_.pointList) {
    v_.points.clear();
    for (const auto& p : pointList_) {
      if (!p) {
        v_.points.push_back({-1, -1});
      } else {
        const HVPointStruct xy = p->value();
        v_.points.push_back({xy.x, xy.y});
      }
    }
  }
}

// The single rectangle and points are kept and overwritten, so a caller holding one sees the new
// values. List entries are replaced by new objects, and ones handed out earlier no longer belong
// to the annotation. A (-1,-1) in the record turns back into a null entry.
void KindAnnotation::Push() {
  if (rect_) rect_->SetDirect(ToStruct(v_.rect));
  for (size_t i = 0; i < points_.size(); ++i) {
    const AnnotationPoint& p = v_.*geometry_.points[i];
    points_[i]->SetDirect({p.x, p.y});
  }
  if (geometry_.rectList) {
    rectList_.clear();
    for (const AnnotationRect& r : v_.rects) rectList_.push_back(NewRectangle(r));
  }
  if (geometry_.pointList) {
    pointList_.clear();
    for (const AnnotationPoint& p : v_.points)
      pointList_.push_back(p == AnnotationPoint{-1, -1} ? nullptr : NewPoint(p));
  }
  // The list objects were just made and are not locked, so the lock has to be applied again.
  if (locked_) ProtectGeometry();
}

// Detects edits made directly on child objects, which raise no dirty flag on the annotation, then
// records the kind's values if anything is dirty. CollectChanges calls it before it looks at the
// change list.
void KindAnnotation::AppendAnnotationProperties() {
  // Every flag is read and cleared, whatever the others hold.
  bool moved = listChanged_;
  if (rect_) moved = rect_->TakeModified() || moved;
  for (const auto& p : points_) moved = p->TakeModified() || moved;
  for (const auto& r : rectList_) moved = r->TakeModified() || moved;
  for (const auto& p : pointList_)
    if (p) moved = p->TakeModified() || moved;
  // Removed entries cannot report through TakeModified any more; listChanged_ stood in for them
  // and is now used up.
  listChanged_ = false;
  if (moved) SetDirty();
  if (!dirty()) return;
  // Must come before recording, since the values are built from v_ and not from the objects.
  Pull();
  wireformat::LimitAnnotationValues(v_);
  for (wireformat::AnnotationValue& v : wireformat::AnnotationKindValues(v_)) Record(std::move(v.value), v.asProperty);
}

// locked_ remembers the state, so that Push and LinkRectangles can lock the objects they create
// later.
void KindAnnotation::ProtectGeometry() {
  locked_ = true;
  if (rect_) rect_->Lock();
  for (const auto& p : points_) p->Lock();
  for (const auto& r : rectList_) r->Lock();
  for (const auto& p : pointList_)
    if (p) p->Lock();
}

// Pulls first, so the result includes edits made on child objects. Their modified flags are not
// taken here, so the edits are still sent at the next update.
AnnotationRecord KindAnnotation::Values() {
  Pull();
  AnnotationRecord r = v_;
  CommonValues(r);
  return r;
}

// A class made for one kind keeps its type whatever the record says. The linked and vector classes
// serve several kinds and start as kUnknown, so they take the type of the first record, and later
// calls no longer change it.
void KindAnnotation::Init(const AnnotationRecord& values) {
  const int32_t type = v_.type;
  v_ = values;
  if (type != ann::kUnknown) v_.type = type;
  Push();
}

// Replaces all kind values but not the type. Both checks run before anything in the record is
// replaced.
void KindAnnotation::SetKindValues(const AnnotationRecord& values) {
  CheckAnnotationProtection();
  // The comparison below needs the live geometry; without this, v_ could still hold positions from
  // before a caller moved a point.
  Pull();
  if (locked_ && (values.rects != v_.rects || values.points != v_.points || values.rect != v_.rect ||
                  values.position != v_.position || values.begin != v_.begin || values.finish != v_.finish ||
                  values.focus != v_.focus))
    throw kHrProtectedAnnotation;
  const int32_t type = v_.type;
  Init(values);
  // Init takes the record's type when the present one is kUnknown, so the old type is put back.
  v_.type = type;
  listChanged_ = true;
  SetDirty();
}

// The single rectangle follows the rule of its geometry, while list entries are always checked
// strictly. A rectangle fresh from AddRectangle is therefore invalid until the caller gives it a
// size.
bool KindAnnotation::HasInvalidRectangle() {
  if (rect_) {
    const HVRectStruct r = rect_->value();
    if (geometry_.rule == RectRule::kStrict && StrictlyInvalid(r)) return true;
    if (geometry_.rule == RectRule::kLenient && LenientlyInvalid(r)) return true;
  }
  for (const auto& r : rectList_)
    if (StrictlyInvalid(r->value())) return true;
  return false;
}

// Named points are checked only if the geometry asks for it; list points always are. Breaks are
// skipped, so their (-1,-1) form never counts as a negative point.
bool KindAnnotation::HasInvalidPoint() {
  auto negative = [](const HVPointStruct& p) { return p.x < 0 || p.y < 0; };
  if (geometry_.checkPoints)
    for (const auto& p : points_)
      if (negative(p->value())) return true;
  for (const auto& p : pointList_)
    if (p && negative(p->value())) return true;
  return false;
}

// Only geometries with a rectangle list have a text range to check; an end equal to the start
// passes.
bool KindAnnotation::HasInvalidTextPosition() { return geometry_.rectList && v_.end < v_.start; }

// An absent text answers S_OK with a null BSTR, while a present but empty one gives an allocated
// empty string.
HRESULT KindAnnotation::GetText(BSTR* out, const std::optional<std::wstring>& text) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!text) return S_OK;
  *out = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT KindAnnotation::GetText(BSTR* out, const std::wstring& text) {
  return GetText(out, std::optional<std::wstring>(text));
}

// Passing null removes the text, and an empty BSTR stores an empty one. The length comes from
// SysStringLen, so embedded null characters survive.
void KindAnnotation::StoreText(std::optional<std::wstring>& field, BSTR text) {
  field.reset();
  if (text != nullptr) field = std::wstring(text, SysStringLen(text));
}

HRESULT KindAnnotation::Child(IUnknown* child, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (child == nullptr) return E_FAIL;
  return child->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

// No bytes give an array of length zero here; GetBitsOrEmpty answers VT_EMPTY instead.
HRESULT KindAnnotation::GetVariant(VARIANT* out, const std::vector<uint8_t>& bytes) {
  if (out == nullptr) return E_POINTER;
  return BytesToVariant(bytes, out);
}

HRESULT KindAnnotation::GetBitsOrEmpty(VARIANT* out, const std::vector<uint8_t>& bytes) {
  if (out == nullptr) return E_POINTER;
  if (!bytes.empty()) return BytesToVariant(bytes, out);
  VariantInit(out);
  return S_OK;
}

// Copies a one-dimensional byte array out of a VARIANT, following one VT_BYREF|VT_VARIANT step at
// most. VT_EMPTY and VT_NULL mean no bytes, so assigning them clears a bitmap; other types throw
// E_INVALIDARG.
std::vector<uint8_t> KindAnnotation::BytesOf(const VARIANT& value) {
  const VARIANT* v = &value;
  if (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal != nullptr) v = v->pvarVal;
  if (v->vt == VT_EMPTY || v->vt == VT_NULL) return {};
  if (v->vt != (VT_ARRAY | VT_UI1) || v->parray == nullptr || SafeArrayGetDim(v->parray) != 1)
    throw static_cast<HRESULT>(E_INVALIDARG);
  LONG lower = 0, upper = -1;
  ThrowIfFailed(SafeArrayGetLBound(v->parray, 1, &lower));
  ThrowIfFailed(SafeArrayGetUBound(v->parray, 1, &upper));
  // An empty array has an upper bound one below its lower bound.
  if (upper < lower) return {};
  void* data = nullptr;
  ThrowIfFailed(SafeArrayAccessData(v->parray, &data));
  // Arrays need not start at 0: bounds 1 to 4 give 4 bytes. Widening before the subtraction keeps
  // extreme bounds from overflowing a LONG.
  const size_t count = static_cast<size_t>(static_cast<int64_t>(upper) - lower + 1);
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
  SafeArrayUnaccessData(v->parray);
  return bytes;
}

// ---- the setters, told once per kind ----

#define HV_KIND_PUT(Class, Name, Type, field)                                                    \
  HRESULT Class::put_##Name(Type v) {                                                           \
    return Set(#Class "::put_" #Name, [&] { field = static_cast<decltype(field)>(v); });       \
  }
// Text goes through StoreText instead of a cast, so that null can clear the field.
#define HV_KIND_PUT_TEXT(Class, Name, field) \
  HRESULT Class::put_##Name(BSTR v) { return Set(#Class "::put_" #Name, [&] { StoreText(field, v); }); }

namespace {

KindAnnotation::Geometry LinkedGeometry() {
  KindAnnotation::Geometry g;
  g.rectList = true;
  return g;
}

AnnotationRecord Defaults(int32_t type) { return wireformat::DefaultAnnotation(type); }

}  // namespace

// ---- CHVLinkedAnnotation ----

CHVLinkedAnnotation::CHVLinkedAnnotation() : KindAnnotation(Defaults(ann::kUnknown), LinkedGeometry()) {
  TraceA("CHVLinkedAnnotation::CHVLinkedAnnotation");
}

MadeAnnotation CHVLinkedAnnotation::Create(const AnnotationRecord& values) { return MakeKind<CHVLinkedAnnotation>(values); }

// Each line defines one put_ member. The macro casts to the field's own type, so a value that does
// not fit is converted without a range check.
HV_KIND_PUT(CHVLinkedAnnotation, Color, OLE_COLOR, v_.color)
HV_KIND_PUT(CHVLinkedAnnotation, Start, LONG, v_.start)
HV_KIND_PUT(CHVLinkedAnnotation, End, LONG, v_.end)

// The enumerator walks the rectangles themselves: the interface has no
// member "Item" that the collections' enumerator could fetch them by.
HRESULT CHVLinkedAnnotation::get__NewEnum(IUnknown** pVal) { return EnumerateChildren(rectList_, pVal); }

HRESULT CHVLinkedAnnotation::RemoveAllRectangles() {
  return Set("CHVLinkedAnnotation::RemoveAllRectangles", [&] {
    rectList_.clear();
    // The removed rectangles can no longer report a change, so the flag has to.
    listChanged_ = true;
  });
}

HRESULT CHVLinkedAnnotation::get_Rectangle(LONG Index, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Kind("CHVLinkedAnnotation::get_Rectangle", [&]() -> HRESULT {
    // Index counts from 1: with three rectangles, 1 to 3 are valid, and 0 and 4 throw.
    if (Index < 1 || static_cast<size_t>(Index) > rectList_.size()) throw kHrIndexOutOfRange;
    GetDispatchOrThrow(Unknown(rectList_[static_cast<size_t>(Index) - 1]), pVal);
    return S_OK;
  });
}

// Finds the rectangle by comparing IDispatch pointers, so it has to be the object itself and not
// one with equal values. An object that is not in the list is no error.
HRESULT CHVLinkedAnnotation::RemoveRectangle(IDispatch* Rect) {
  return Set("CHVLinkedAnnotation::RemoveRectangle", [&] {
    for (auto it = rectList_.begin(); it != rectList_.end(); ++it) {
      CComPtr<IDispatch> d;
      GetDispatchOrThrow(Unknown(*it), &d);
      if (d == Rect) {
        rectList_.erase(it);
        // erase invalidates the iterator, so the loop must end here.
        break;
      }
    }
    listChanged_ = true;
  });
}

HRESULT CHVLinkedAnnotation::AddRectangle(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Set("CHVLinkedAnnotation::AddRectangle", [&] {
    listChanged_ = true;
    // Starts as an all-zero rectangle that the caller fills in through the returned object. The
    // interface is fetched before the list grows, so a failure adds no entry.
    CComPtr<CComObject<CHVRectangle>> r = NewRectangle({});
    GetDispatchOrThrow(Unknown(r), pVal);
    rectList_.push_back(r);
  });
}

// Joins word boxes into one box per line, comparing each word with the last box only, so words
// must come in reading order. Words (10,100,50,112) and (55,101,90,113) lie 5 apart and become
// (10,100,90,113). A next word (10,120,40,132) differs by 20 at the top and 19 at the bottom, so
// it starts a new box.
std::vector<HVRectStruct> CHVLinkedAnnotation::MergeIntoLines(const std::vector<HVRectStruct>& words) {
  std::vector<HVRectStruct> lines;
  for (const HVRectStruct& r : words) {
    if (lines.empty()) {
      lines.push_back(r);
      continue;
    }
    HVRectStruct& c = lines.back();
    const bool apart = r.Left - c.Right > 22;
    // Both edges must differ by more than 10, so a word that is merely taller or lower at one edge
    // stays on its line.
    const bool otherLine = std::abs(r.Top - c.Top) > 10 && std::abs(r.Bottom - c.Bottom) > 10;
    if (apart || otherLine) {
      lines.push_back(r);
    } else {
      c.Right = r.Right;
      c.Top = std::min(c.Top, r.Top);
      c.Bottom = std::max(c.Bottom, r.Bottom);
    }
  }
  return lines;
}

// Replaces the rectangles by boxes around the words between start and end. Positions count
// characters of words and their delimiters from 0. With start 6 and end 11 over "Hello world",
// "Hello" covers 0 to 5 and is skipped, "world" begins at 6 and is taken, and position 11 ends the
// loop.
HRESULT CHVLinkedAnnotation::LinkRectangles(IDispatch* pText) {
  return Kind("CHVLinkedAnnotation::LinkRectangles", [&]() -> HRESULT {
    CheckAnnotationProtection();
    if (v_.end <= 0 || v_.end < v_.start) throw kHrNoTextPosition;
    CComQIPtr<IHVText> text(pText);
    if (!text) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG count = 0;
    ThrowIfFailed(text->get_WordCount(&count));
    std::vector<HVRectStruct> collected;
    LONG position = 0;
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> item;
      ThrowIfFailed(text->get_Word(i, &item));
      CComQIPtr<IHVWord> word(item);
      if (!word) throw static_cast<HRESULT>(E_FAIL);
      CComBSTR w, d;
      word->get_Text(&w);
      word->get_TrailingDelimiters(&d);
      const LONG t = static_cast<LONG>(w.Length()), gap = static_cast<LONG>(d.Length());
      // The second test takes a word that the start falls inside: start 2 in a five-letter word at
      // position 0 gives 5 > 2.
      if (position >= v_.start || position + t > v_.start) {
        CComPtr<IDispatch> dims;
        ThrowIfFailed(word->get_Dimensions(&dims));
        CComQIPtr<IHVRectangle> rect(dims);
        if (!rect) throw static_cast<HRESULT>(E_FAIL);
        HVRectStruct r{};
        ThrowIfFailed(rect->get_Dimensions(&r));
        collected.push_back(r);
      }
      position += t + gap;
      if (position >= v_.end) break;
    }
    // The old list is dropped only after all words were read, so a failing call on the text leaves
    // it intact.
    rectList_.clear();
    for (const HVRectStruct& r : MergeIntoLines(collected)) rectList_.push_back(NewRectangle(FromStruct(r)));
    // The new objects start unlocked, so an existing lock is applied to them.
    if (locked_) ProtectGeometry();
    // Makes the next AppendAnnotationProperties raise the dirty flag and send the new list.
    listChanged_ = true;
    return S_OK;
  });
}

// ---- CHVStickyNote ----

namespace {
KindAnnotation::Geometry PositionGeometry() {
  KindAnnotation::Geometry g;
  g.points = {&AnnotationRecord::position};
  g.checkPoints = true;
  return g;
}
}  // namespace

CHVStickyNote::CHVStickyNote() : KindAnnotation(Defaults(ann::kStickyNote), PositionGeometry()) {
  TraceA("CHVStickyNote::CHVStickyNote");
}

MadeAnnotation CHVStickyNote::Create(const AnnotationRecord& values) { return MakeKind<CHVStickyNote>(values); }

HV_KIND_PUT_TEXT(CHVStickyNote, Text, v_.text)
HV_KIND_PUT(CHVStickyNote, Color, OLE_COLOR, v_.color)
HV_KIND_PUT(CHVStickyNote, KeepHistory, VARIANT_BOOL, keepHistory_)

HRESULT CHVStickyNote::get_Revisions(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Kind("CHVStickyNote::get_Revisions", [&]() -> HRESULT {
    // Id 0 means not stored yet, so there are no revisions to report.
    if (id() == 0) throw kHrNotIdentified;
    *pVal = v_.revisions;
    return S_OK;
  });
}

HRESULT CHVStickyNote::get_RevisionHistory(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Kind("CHVStickyNote::get_RevisionHistory", [&]() -> HRESULT {
    if (id() == 0) throw kHrNotIdentified;
    CHVStickyNoteHistory* history = CreateCollectionObject<CHVStickyNoteHistory>();
    // Holds the history object while Init runs, so it is released if Init throws; Detach then
    // passes the reference to the caller.
    CComPtr<IDispatch> dispatch(history->GetSelfDispatch());
    history->Init(*this);
    *pVal = dispatch.Detach();
    return S_OK;
  });
}

// The flag lives in keepHistory_, outside the record, and must be copied into v_ before the base
// builds its answer from it.
AnnotationRecord CHVStickyNote::Values() {
  v_.keepHistory = keepHistory_ != 0;
  return KindAnnotation::Values();
}

void CHVStickyNote::Init(const AnnotationRecord& values) {
  KindAnnotation::Init(values);
  keepHistory_ = values.keepHistory ? VARIANT_TRUE : VARIANT_FALSE;
}

// Same copy as in Values, needed before the base records the values of v_.
void CHVStickyNote::AppendAnnotationProperties() {
  v_.keepHistory = keepHistory_ != 0;
  KindAnnotation::AppendAnnotationProperties();
}

// ---- CHVTextboxAnnotation ----

namespace {
// The strict rule demands a real area. The lenient one lets bitmaps and stamps be placed by a
// corner alone, with right and bottom 0.
KindAnnotation::Geometry BoxGeometry(bool strict) {
  KindAnnotation::Geometry g;
  g.rect = true;
  g.rule = strict ? KindAnnotation::RectRule::kStrict : KindAnnotation::RectRule::kLenient;
  return g;
}
}  // namespace

CHVTextboxAnnotation::CHVTextboxAnnotation() : KindAnnotation(Defaults(ann::kTextbox), BoxGeometry(true)) {
  TraceA("CHVTextboxAnnotation::CHVTextboxAnnotation");
}

MadeAnnotation CHVTextboxAnnotation::Create(const AnnotationRecord& values) {
  return MakeKind<CHVTextboxAnnotation>(values);
}

HV_KIND_PUT(CHVTextboxAnnotation, LineColor, OLE_COLOR, v_.lineColor)
HV_KIND_PUT(CHVTextboxAnnotation, FillColor, OLE_COLOR, v_.fillColor)
HV_KIND_PUT_TEXT(CHVTextboxAnnotation, Text, v_.text)
HV_KIND_PUT(CHVTextboxAnnotation, Thickness, SHORT, v_.thickness)
HV_KIND_PUT(CHVTextboxAnnotation, LineStyle, Line_Style, v_.lineStyle)
HV_KIND_PUT(CHVTextboxAnnotation, Opacity, SHORT, v_.opacity)
HV_KIND_PUT(CHVTextboxAnnotation, TextSize, LONG, v_.textSize)

// ---- CHVBitmapAnnotation ----

CHVBitmapAnnotation::CHVBitmapAnnotation() : KindAnnotation(Defaults(ann::kBitmap), BoxGeometry(false)) {
  TraceA("CHVBitmapAnnotation::CHVBitmapAnnotation");
}

MadeAnnotation CHVBitmapAnnotation::Create(const AnnotationRecord& values) {
  return MakeKind<CHVBitmapAnnotation>(values);
}

HRESULT CHVBitmapAnnotation::put_Bitmap(VARIANT v) {
  // BytesOf throws before the assignment, so a bad argument keeps the old bitmap.
  return Set("CHVBitmapAnnotation::put_Bitmap", [&] { v_.bitmap = BytesOf(v); });
}
HV_KIND_PUT(CHVBitmapAnnotation, Opacity, SHORT, v_.opacity)
HV_KIND_PUT(CHVBitmapAnnotation, Rotation, Rotation_Amount, v_.rotation)

// ---- CHVLineAnnotation ----

namespace {
KindAnnotation::Geometry LineGeometry() {
  KindAnnotation::Geometry g;
  // The order fixes the indexes in points_: 0 is the beginning and 1 the end. checkPoints is not
  // set here, unlike for sticky notes and callouts.
  g.points = {&AnnotationRecord::begin, &AnnotationRecord::finish};
  return g;
}
}  // namespace

CHVLineAnnotation::CHVLineAnnotation() : KindAnnotation(Defaults(ann::kLine), LineGeometry()) {
  TraceA("CHVLineAnnotation::CHVLineAnnotation");
}

MadeAnnotation CHVLineAnnotation::Create(const AnnotationRecord& values) { return MakeKind<CHVLineAnnotation>(values); }

HV_KIND_PUT(CHVLineAnnotation, Color, OLE_COLOR, v_.color)
HV_KIND_PUT(CHVLineAnnotation, Thickness, SHORT, v_.thickness)
HV_KIND_PUT(CHVLineAnnotation, LineStyle, Line_Style, v_.lineStyle)
HV_KIND_PUT(CHVLineAnnotation, BeginStyle, Line_Ending, v_.beginStyle)
HV_KIND_PUT(CHVLineAnnotation, EndStyle, Line_Ending, v_.endStyle)
HV_KIND_PUT(CHVLineAnnotation, Opacity, SHORT, v_.opacity)
HV_KIND_PUT(CHVLineAnnotation, EndColor, OLE_COLOR, v_.endColor)

// ---- CHVRectangleAnnotation ----

CHVRectangleAnnotation::CHVRectangleAnnotation() : KindAnnotation(Defaults(ann::kRectangle), BoxGeometry(true)) {
  TraceA("CHVRectangleAnnotation::CHVRectangleAnnotation");
}

MadeAnnotation CHVRectangleAnnotation::Create(const AnnotationRecord& values) {
  return MakeKind<CHVRectangleAnnotation>(values);
}

HV_KIND_PUT(CHVRectangleAnnotation, BoxStyle, Box_Style, v_.boxStyle)
HV_KIND_PUT(CHVRectangleAnnotation, FillColor, OLE_COLOR, v_.fillColor)
HV_KIND_PUT(CHVRectangleAnnotation, LineColor, OLE_COLOR, v_.lineColor)
HV_KIND_PUT(CHVRectangleAnnotation, Thickness, SHORT, v_.thickness)
HV_KIND_PUT(CHVRectangleAnnotation, LineStyle, Line_Style, v_.lineStyle)
HV_KIND_PUT(CHVRectangleAnnotation, Opacity, SHORT, v_.opacity)

// ---- CHVVectorAnnotation ----

namespace {
KindAnnotation::Geometry VectorGeometry() {
  KindAnnotation::Geometry g;
  g.pointList = true;
  return g;
}
}  // namespace

CHVVectorAnnotation::CHVVectorAnnotation() : KindAnnotation(Defaults(ann::kUnknown), VectorGeometry()) {
  TraceA("CHVVectorAnnotation::CHVVectorAnnotation");
}

MadeAnnotation CHVVectorAnnotation::Create(const AnnotationRecord& values) { return MakeKind<CHVVectorAnnotation>(values); }

HV_KIND_PUT(CHVVectorAnnotation, Color, OLE_COLOR, v_.color)
HV_KIND_PUT(CHVVectorAnnotation, Opacity, SHORT, v_.opacity)
HV_KIND_PUT(CHVVectorAnnotation, Thickness, SHORT, v_.thickness)
HV_KIND_PUT(CHVVectorAnnotation, LineStyle, Line_Style, v_.lineStyle)

HRESULT CHVVectorAnnotation::get__NewEnum(IUnknown** pVal) { return EnumerateChildren(pointList_, pVal); }

// Breaks count as positions: for point, break, point, index 2 answers S_OK with a null object and
// index 3 the second point.
HRESULT CHVVectorAnnotation::get_Item(LONG Index, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Kind("CHVVectorAnnotation::get_Item", [&]() -> HRESULT {
    if (Index < 1 || static_cast<size_t>(Index) > pointList_.size()) throw kHrIndexOutOfRange;
    const auto& point = pointList_[static_cast<size_t>(Index) - 1];
    if (point) GetDispatchOrThrow(Unknown(point), pVal);
    return S_OK;
  });
}

HRESULT CHVVectorAnnotation::RemoveAllPoints() {
  return Set("CHVVectorAnnotation::RemoveAllPoints", [&] { pointList_.clear(); });
}

HRESULT CHVVectorAnnotation::AddPoint(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Set("CHVVectorAnnotation::AddPoint", [&] {
    // The point starts at (0,0), which passes HasInvalidPoint, and is moved through the returned
    // object.
    CComPtr<CComObject<CHVPoint>> p = NewPoint({0, 0});
    GetDispatchOrThrow(Unknown(p), pVal);
    pointList_.push_back(p);
  });
}

HRESULT CHVVectorAnnotation::AddBreak() {
  // A null entry is the break; Pull writes it into the record as (-1,-1).
  return Set("CHVVectorAnnotation::AddBreak", [&] { pointList_.push_back(nullptr); });
}

// Shifts each point and leaves breaks alone: (10,20) moved by 5 and -3 becomes (15,17). A list
// without points does not become dirty.
HRESULT CHVVectorAnnotation::Translate(LONG x, LONG y) {
  return Kind("CHVVectorAnnotation::Translate", [&]() -> HRESULT {
    CheckAnnotationProtection();
    for (const auto& p : pointList_) {
      if (!p) continue;
      HVPointStruct xy{};
      ThrowIfFailed(p->get_Coordinates(&xy));
      // Set before the move, so if a later point fails, those already moved are still sent.
      SetDirty();
      HRESULT hr = p->put_Coordinates({xy.x + x, xy.y + y});
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    return S_OK;
  });
}

// ---- CHVCalloutAnnotation ----

namespace {
KindAnnotation::Geometry CalloutGeometry() {
  // The text box takes the strict rule, and the focus point is checked for negative coordinates on
  // top of that.
  KindAnnotation::Geometry g = BoxGeometry(true);
  g.points = {&AnnotationRecord::focus};
  g.checkPoints = true;
  return g;
}
}  // namespace

CHVCalloutAnnotation::CHVCalloutAnnotation() : KindAnnotation(Defaults(ann::kCallout), CalloutGeometry()) {
  TraceA("CHVCalloutAnnotation::CHVCalloutAnnotation");
}

MadeAnnotation CHVCalloutAnnotation::Create(const AnnotationRecord& values) {
  return MakeKind<CHVCalloutAnnotation>(values);
}

HV_KIND_PUT(CHVCalloutAnnotation, LineColor, OLE_COLOR, v_.lineColor)
HV_KIND_PUT(CHVCalloutAnnotation, FillColor, OLE_COLOR, v_.fillColor)
HV_KIND_PUT_TEXT(CHVCalloutAnnotation, Text, v_.text)
HV_KIND_PUT(CHVCalloutAnnotation, Thickness, SHORT, v_.thickness)
HV_KIND_PUT(CHVCalloutAnnotation, LineStyle, Line_Style, v_.lineStyle)
HV_KIND_PUT(CHVCalloutAnnotation, FocusStyle, Line_Ending, v_.focusStyle)
HV_KIND_PUT(CHVCalloutAnnotation, Opacity, SHORT, v_.opacity)
HV_KIND_PUT(CHVCalloutAnnotation, TextSize, LONG, v_.textSize)

// ---- CHVStampAnnotation ----

CHVStampAnnotation::CHVStampAnnotation() : KindAnnotation(Defaults(ann::kStamp), BoxGeometry(false)) {
  TraceA("CHVStampAnnotation::CHVStampAnnotation");
}

MadeAnnotation CHVStampAnnotation::Create(const AnnotationRecord& values) {
  return MakeKind<CHVStampAnnotation>(values);
}

// Whether a loaded stamp is public is derived from the record: it is if there is no owner SID or
// an empty one.
void CHVStampAnnotation::Init(const AnnotationRecord& values) {
  KindAnnotation::Init(values);
  isPublic_ = !v_.stampOwnerSid || v_.stampOwnerSid->empty();
}

HV_KIND_PUT(CHVStampAnnotation, Color, OLE_COLOR, v_.color)
HV_KIND_PUT(CHVStampAnnotation, Rotation, Rotation_Amount, v_.rotation)
HV_KIND_PUT(CHVStampAnnotation, Opacity, SHORT, v_.opacity)

HRESULT CHVStampAnnotation::put_Data(VARIANT v) {
  return Set("CHVStampAnnotation::put_Data", [&] { v_.bitmap = BytesOf(v); });
}

HRESULT CHVStampAnnotation::get_OwnerSID(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // An empty SID answers null like an absent one; GetText alone would return an allocated empty
  // string.
  if (!v_.stampOwnerSid || v_.stampOwnerSid->empty()) return S_OK;
  return GetText(pVal, v_.stampOwnerSid);
}

// A stored stamp read by its id takes its place as the stamp's image.  The
// change is recorded like every other setter's (a saved stamp sends it at
// the next update of its page).
HRESULT CHVStampAnnotation::put_StampID(LONG v) {
  return Kind("CHVStampAnnotation::put_StampID", [&]() -> HRESULT {
    CheckAnnotationProtection();
    if (v < 1) throw static_cast<HRESULT>(E_INVALIDARG);
    if (session() == nullptr) throw kHrNoConnectionSet;
    HttpUrlHvso url(L"/+HV/stamp");
    url.AddQueryParam(L"id", std::to_wstring(v));
    url.AddQueryParam(L"l", L"1");
    RequestContext context;
    PropVal::List headers;
    session()->SendRequest(L"GET", url, headers, context, 0);
    const PropVal* root = context.tree.get();
    // The root element tells both that the reply is a stamp and, further down, whether it is a
    // public or a personal one.
    if (root == nullptr || (root->id != kIdPersonalStamp && root->id != kIdPublicStamp)) throw kHrBadResponse;
    const PropVal* data = FindValue(*root, kIdStampData);
    if (data == nullptr) throw kHrBadResponse;
    // Decoded into a local first, so a malformed reply throws before the stamp has changed at all.
    std::vector<uint8_t> bytes = BytesOf(data->value);
    v_.bitmap = std::move(bytes);
    v_.stampId = v;
    isPublic_ = root->id == kIdPublicStamp;
    // The old SID belonged to the previous stamp, and this reply's owner is not read.
    v_.stampOwnerSid.reset();
    SetDirty();
    return S_OK;
  });
}

// Takes over id, image and public flag from a stamp object. The three getters run before the first
// assignment, so a failing one leaves the annotation unchanged.
HRESULT CHVStampAnnotation::put_Stamp(IDispatch* v) {
  return Kind("CHVStampAnnotation::put_Stamp", [&]() -> HRESULT {
    CheckAnnotationProtection();
    CComQIPtr<IHVCommonStamp> stamp(v);
    if (!stamp) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG id = 0;
    HRESULT hr = stamp->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComVariant data;
    hr = stamp->get_Data(&data);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    VARIANT_BOOL isPublic = VARIANT_FALSE;
    hr = stamp->get_IsPublic(&isPublic);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    v_.stampId = id;
    v_.bitmap = BytesOf(data);
    isPublic_ = isPublic != VARIANT_FALSE;
    v_.stampOwnerSid.reset();
    // Recording the id also raises the dirty flag, so no separate SetDirty is needed.
    RecordLong(wireformat::annid::kStampId, id);
    return S_OK;
  });
}

HRESULT CHVStampAnnotation::Import(BSTR Path) {
  return Kind("CHVStampAnnotation::Import", [&]() -> HRESULT {
    CheckAnnotationProtection();
    CComVariant bytes;
    // Loads the file without its 14-byte header, so the stored image begins with what follows it.
    LoadBitmapFile(Path, bytes, true);
    return put_Data(bytes);
  });
}

// ---- the creators ----

namespace {

// Runs during static initialization and fills the creator table. A kind not entered here keeps a
// null entry, and CreateAnnotation then makes a plain CHVAnnotation for it, so a new class needs
// its line here.
const bool registered = [] {
  std::array<AnnotationCreator, 18>& c = AnnotationCreators();
  for (int32_t kind : {ann::kHighlight, ann::kBlackout, ann::kStrikeout, ann::kUnderline})
    c[static_cast<size_t>(kind)] = &CHVLinkedAnnotation::Create;
  c[ann::kStickyNote] = &CHVStickyNote::Create;
  c[ann::kAttachment] = &CHVAttachmentAnnotation::Create;
  c[ann::kTextbox] = &CHVTextboxAnnotation::Create;
  c[ann::kBitmap] = &CHVBitmapAnnotation::Create;
  c[ann::kLine] = &CHVLineAnnotation::Create;
  c[ann::kRectangle] = &CHVRectangleAnnotation::Create;
  c[ann::kPolygon] = c[ann::kFreehand] = &CHVVectorAnnotation::Create;
  c[ann::kCallout] = &CHVCalloutAnnotation::Create;
  c[ann::kStamp] = &CHVStampAnnotation::Create;
  return true;
}();

}  // namespace

}  // namespace repoclient::content
