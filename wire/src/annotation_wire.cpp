/*
 * Converts annotations between the property trees of the protocol and AnnotationRecord. Reading
 * starts in ReadAnnotation, which checks the element, takes the values common to the kinds and
 * leaves the rest to ReadKind; the small converters there look values up by id and throw
 * kHrBadResponse when a required one is absent. Writing goes through WriteKind, which turns a
 * record into a flat list of values, each marked as property or child element; the reply builder
 * keeps that list's order, while the request builder sorts by id. Limits on thickness, opacity and
 * text size are a separate step that neither direction takes by itself.
 */
#include "wire/annotation_wire.h"

#include <algorithm>
#include <cwctype>
#include <limits>
#include <map>
#include <utility>

#include "oleauto.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"

namespace repoclient::wireformat {
namespace {

using namespace annid;

// Ends the reading of the annotation by exception. A record that was being filled keeps whatever
// was assigned before the throw, so its contents are not to be used afterwards.
[[noreturn]] void Bad() { throw kHrBadResponse; }

// ---- reading ----

// A value among the element's properties, then its child elements; null
// when absent or unparsed.
const PropVal* Find(const PropVal& element, ULONG id) {
  // Properties are asked first, so when an id occurs in both lists the property wins, even if it
  // is a VT_ERROR one and the result is therefore null. The pointer returned leads into the
  // element's own list and holds only while that list is unchanged.
  size_t at = 0;
  const PropVal* found = nullptr;
  if (element.FindProperty(id, &at)) {
    found = &(*element.properties)[at];
  } else if (element.FindChild(id, &at)) {
    found = &(*element.children)[at];
  }
  if (found != nullptr && found->value.vt == VT_ERROR) return nullptr;
  return found;
}

// Demands presence, not a type: a value that is there but holds no string or number passes here,
// and the converter applied to it then decides what it gives (no text, 0 or false). This is how a
// null text gets through a required field.
const PropVal& Need(const PropVal& element, ULONG id) {
  const PropVal* v = Find(element, id);
  if (v == nullptr) Bad();
  return *v;
}

// Widens the integer types to one signed 64-bit number. A type that is not listed, such as a
// string or an empty value, gives 0 instead of an error. A VT_UI8 above the signed range keeps its
// bits, so casting the result back to uint64_t, as is done for the attachment size, restores it.
int64_t Integer64(const PropVal& v) {
  const VARIANT& x = v.value;
  switch (x.vt) {
    case VT_I1: return x.cVal;
    case VT_UI1: return x.bVal;
    case VT_I2: return x.iVal;
    case VT_UI2: return x.uiVal;
    case VT_I4: case VT_INT: return x.lVal;
    case VT_UI4: case VT_UINT: return x.ulVal;
    case VT_I8: return x.llVal;
    case VT_UI8: return static_cast<int64_t>(x.ullVal);
    case VT_BOOL: return x.boolVal != 0 ? 1 : 0;
    default: return 0;
  }
}

// Keeps the low 32 bits instead of refusing a wider number, so an unsigned 4294967295 reads as -1.
int32_t Integer(const PropVal& v) { return static_cast<int32_t>(static_cast<uint32_t>(Integer64(v) & 0xFFFFFFFF)); }
// Keeps the low 16 bits. A negative number survives as its bit pattern: -4 is held as 65532, which
// LimitedShort later takes as -4 again.
uint16_t Short(const PropVal& v) { return static_cast<uint16_t>(Integer64(v) & 0xFFFF); }
// In a VT_BOOL anything but zero counts as true, not just VARIANT_TRUE; other types go by their
// number, so a VT_I4 of 1 is true and a string is false.
bool Boolean(const PropVal& v) { return v.value.vt == VT_BOOL ? v.value.boolVal != 0 : Integer64(v) != 0; }
DATE Date(const PropVal& v) { return v.value.vt == VT_DATE ? v.value.date : 0; }

// The length comes from the BSTR itself, so embedded NULs are kept. An empty BSTR gives an empty
// text, while a null pointer or another type gives no text; the record keeps these two apart.
std::optional<std::wstring> Text(const PropVal& v) {
  if (v.value.vt != VT_BSTR || v.value.bstrVal == nullptr) return std::nullopt;
  return std::wstring(v.value.bstrVal, SysStringLen(v.value.bstrVal));
}

// Colours travel as text, so a value that is not a string gives 0, even if it is a number.
uint32_t Colour(const PropVal& v) {
  std::optional<std::wstring> text = Text(v);
  return text ? ColourOf(text->c_str()) : 0;
}

// The bytes of a VT_ARRAY | VT_UI1 value, its bounds checked against the
// array itself.
std::vector<uint8_t> Bytes(const PropVal& v) {
  if (v.value.vt != (VT_ARRAY | VT_UI1) || v.value.parray == nullptr) Bad();
  SAFEARRAY* a = v.value.parray;
  if (SafeArrayGetDim(a) != 1) Bad();
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(a, 1, &lower)) || FAILED(SafeArrayGetUBound(a, 1, &upper))) Bad();
  // An upper bound below the lower one is how an empty array shows itself (bounds 0 and -1), and
  // is valid input; returning here also keeps the count below from being computed from it.
  if (upper < lower) return {};
  // The subtraction is done in 64 bits because the distance between two LONG bounds may not fit in
  // a LONG. Bounds 0 and 2 give 3 bytes.
  const uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(upper) - lower + 1);
  if (count != a->rgsabound[0].cElements || a->cbElements != 1) Bad();
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(a, &data))) Bad();
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
  SafeArrayUnaccessData(a);
  return bytes;
}

// Counts properties and children together, since Find accepts a value in either place. The list
// readers compare it with an exact number, so an extra or repeated value in an entry is refused as
// well as a lacking one.
size_t ValueCount(const PropVal& e) { return e.GetPropertyCount() + e.GetChildCount(); }

AnnotationRect RectOf(const PropVal& e) {
  return {Integer(Need(e, kX1)), Integer(Need(e, kY1)), Integer(Need(e, kX2)), Integer(Need(e, kY2))};
}

AnnotationPoint PointOf(const PropVal& e, ULONG x, ULONG y) { return {Integer(Need(e, x)), Integer(Need(e, y))}; }

// The entries of a list child ("HV:rects" of "HV:r", "HV:points" of
// "HV:pt"), each with exactly `values` values.
const PropList* ListOf(const PropVal& element, ULONG listId) {
  // The list element itself is required, but it may be empty: a null result means no entries and
  // is not an error.
  size_t at = 0;
  if (!element.FindChild(listId, &at)) Bad();
  return (*element.children)[at].children.get();
}

// Clears first, so rectangles left from an earlier use of the record do not mix with the new ones;
// an empty list gives an empty vector.
void ReadRects(const PropVal& element, std::vector<AnnotationRect>& out) {
  out.clear();
  if (const PropList* list = ListOf(element, kRects)) {
    out.reserve(list->size());
    for (const PropVal& r : *list) {
      if (r.id != kRect || ValueCount(r) != 4) Bad();
      out.push_back(RectOf(r));
    }
  }
}

void ReadPoints(const PropVal& element, std::vector<AnnotationPoint>& out) {
  out.clear();
  if (const PropList* list = ListOf(element, kPoints)) {
    out.reserve(list->size());
    for (const PropVal& p : *list) {
      if (p.id != kPoint || ValueCount(p) != 2) Bad();
      out.push_back(PointOf(p, kX, kY));
    }
  }
}

// The rectangle of a bitmap or stamp: its four edges, or when any is
// missing the zero-size rectangle at HV:x, HV:y.
AnnotationRect PlacedRect(const PropVal& e) {
  // Edges are taken all together or not at all. With only kX1 present, and kX 10 and kY 20, the
  // result is {10, 20, 10, 20}; if kX or kY is absent too, PointOf throws.
  if (Find(e, kX1) && Find(e, kY1) && Find(e, kX2) && Find(e, kY2)) return RectOf(e);
  AnnotationPoint at = PointOf(e, kX, kY);
  return {at.x, at.y, at.x, at.y};
}

// Leaves the field as it stands when the value is absent, so a default has to be assigned before
// the call.
template <class T, class Read>
void Optional(const PropVal& e, ULONG id, T& field, Read read) {
  if (const PropVal* v = Find(e, id)) field = read(*v);
}

// Relies on r.type being set already. `form` decides which values are demanded: revisions, the
// attachment size and the stamp's owner are read from replies only.
void ReadKind(const PropVal& e, AnnotationForm form, AnnotationRecord& r) {
  const bool reply = form == AnnotationForm::kReply;
  switch (r.type) {
    case ann::kHighlight: case ann::kBlackout: case ann::kStrikeout: case ann::kUnderline:
      ReadRects(e, r.rects);
      // -1 in both stands for no text range. The end is looked at only when a start is present, so
      // an end without a start is ignored.
      r.start = r.end = -1;
      if (const PropVal* start = Find(e, kStartPos)) {
        r.start = Integer(*start);
        Optional(e, kEndPos, r.end, Integer);
      }
      r.color = Colour(Need(e, kColor));
      return;
    case ann::kStickyNote:
      r.color = Colour(Need(e, kColor));
      r.position = PointOf(e, kX, kY);
      // The value has to be present, yet may hold no string, which leaves r.text null. NullableStr
      // writes exactly such a value.
      r.text = Text(Need(e, kText));
      r.keepHistory = Boolean(Need(e, kKeepHistory));
      if (reply) r.revisions = Integer(Need(e, kRevisions));
      return;
    case ann::kAttachment:
      r.position = PointOf(e, kX, kY);
      r.filename = Text(Need(e, kFilename)).value_or(L"");
      r.mimeType = Text(Need(e, kMime)).value_or(L"");
      if (reply) r.size = static_cast<uint64_t>(Integer64(Need(e, kSize)));
      Optional(e, kBitmap, r.bitmap, Bytes);
      return;
    case ann::kTextbox:
      r.text = Text(Need(e, kText));
      r.fillColor = Colour(Need(e, kFillColor));
      r.lineColor = Colour(Need(e, kLineColor));
      r.lineStyle = Integer(Need(e, kLineStyle));
      r.thickness = Short(Need(e, kThickness));
      r.opacity = Short(Need(e, kOpacity));
      r.textSize = 12;
      Optional(e, kTextSize, r.textSize, Integer);
      r.rect = RectOf(e);
      return;
    case ann::kBitmap:
      r.rect = PlacedRect(e);
      r.opacity = 100;
      Optional(e, kOpacity, r.opacity, Short);
      r.rotation = 0;
      Optional(e, kRotation, r.rotation, Integer);
      r.bitmap = Bytes(Need(e, kBitmap));
      return;
    case ann::kLine:
      r.color = Colour(Need(e, kColor));
      r.begin = PointOf(e, kStartX, kStartY);
      r.finish = PointOf(e, kEndX, kEndY);
      r.beginStyle = Integer(Need(e, kBeginStyle));
      r.endStyle = Integer(Need(e, kEndStyle));
      r.lineStyle = Integer(Need(e, kLineStyle));
      r.thickness = Short(Need(e, kThickness));
      r.opacity = Short(Need(e, kOpacity));
      r.endColor = 0;
      Optional(e, kEndColor, r.endColor, Colour);
      return;
    case ann::kRectangle:
      r.fillColor = Colour(Need(e, kFillColor));
      r.lineColor = Colour(Need(e, kLineColor));
      r.lineStyle = Integer(Need(e, kLineStyle));
      r.boxStyle = Integer(Need(e, kBoxStyle));
      r.thickness = Short(Need(e, kThickness));
      r.opacity = Short(Need(e, kOpacity));
      r.rect = RectOf(e);
      return;
    case ann::kPolygon: case ann::kFreehand:
      r.color = Colour(Need(e, kColor));
      r.thickness = Short(Need(e, kThickness));
      ReadPoints(e, r.points);
      r.opacity = Short(Need(e, kOpacity));
      // The line style is demanded of a polygon only; a freehand gets 0 whatever the element
      // carries, although WriteKind writes the style for both.
      r.lineStyle = r.type == ann::kPolygon ? Integer(Need(e, kLineStyle)) : 0;
      return;
    case ann::kCallout:
      r.lineColor = Colour(Need(e, kLineColor));
      r.fillColor = Colour(Need(e, kFillColor));
      r.focus = PointOf(e, kFocusX, kFocusY);
      r.lineStyle = Integer(Need(e, kLineStyle));
      r.focusStyle = Integer(Need(e, kFocusStyle));
      r.thickness = Short(Need(e, kThickness));
      r.opacity = Short(Need(e, kOpacity));
      r.text = Text(Need(e, kText));
      r.textSize = 12;
      Optional(e, kTextSize, r.textSize, Integer);
      r.rect = RectOf(e);
      return;
    case ann::kStamp:
      r.rotation = Integer(Need(e, kRotation));
      r.opacity = 100;
      Optional(e, kOpacity, r.opacity, Short);
      r.color = Colour(Need(e, kColor));
      r.rect = PlacedRect(e);
      r.stampId = 0;
      Optional(e, kStampId, r.stampId, Integer);
      r.stampOwnerSid.reset();
      // Needs stampId from just above, so the order matters. The owner is kept only for a positive
      // stamp id; otherwise it stays null even if the element names one.
      if (reply && r.stampId > 0)
        if (const PropVal* owner = Find(e, kStampOwnerSid)) r.stampOwnerSid = Text(*owner);
      r.bitmap.clear();
      Optional(e, kBitmap, r.bitmap, Bytes);
      return;
    default:
      Bad();
  }
}

// ---- writing ----

PropVal Int(ULONG id, int32_t v) {
  PropVal p(id);
  p.value.vt = VT_I4;
  p.value.lVal = v;
  return p;
}

PropVal Bool(ULONG id, bool v) {
  PropVal p(id);
  p.SetBool(v ? VARIANT_TRUE : VARIANT_FALSE);
  return p;
}

// Copies by length, so embedded NULs survive and an empty text becomes a non-null BSTR of length
// 0, which Text reads back as empty and not as null.
PropVal Str(ULONG id, const std::wstring& text) {
  PropVal p(id);
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  p.value.vt = VT_BSTR;
  p.value.bstrVal = copy;
  return p;
}

// A nullable text: a null text is a value that holds no string.
PropVal NullableStr(ULONG id, const std::optional<std::wstring>& text) {
  if (text) return Str(id, *text);
  PropVal p(id);
  return p;
}

PropVal ColourValue(ULONG id, uint32_t colour) { return Str(id, ColourText(colour)); }

PropVal DateValue(ULONG id, DATE d) {
  PropVal p(id);
  p.value.vt = VT_DATE;
  p.value.date = d;
  return p;
}

PropVal SizeValue(ULONG id, uint64_t v) {
  PropVal p(id);
  p.value.vt = VT_UI8;
  p.value.ullVal = v;
  return p;
}

// An empty vector still gives a value, an array with no elements, which Bytes reads back as empty;
// the copy is skipped since there is nothing to access.
PropVal BytesValue(ULONG id, const std::vector<uint8_t>& bytes) {
  PropVal p(id);
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (a == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  if (!bytes.empty()) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) {
      // The array is not yet held by the PropVal at this point, so it has to be destroyed by hand
      // before the throw.
      SafeArrayDestroy(a);
      throw static_cast<HRESULT>(E_FAIL);
    }
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(data));
    SafeArrayUnaccessData(a);
  }
  p.value.vt = VT_ARRAY | VT_UI1;
  p.value.parray = a;
  return p;
}

int32_t NotNegative(int32_t v) { return std::max<int32_t>(v, 0); }

// Each edge is limited by itself, so a rectangle reaching below zero is cut, not moved: {-10, 5,
// 30, 40} becomes {0, 5, 30, 40}.
AnnotationRect NotNegative(const AnnotationRect& r) {
  return {NotNegative(r.left), NotNegative(r.top), NotNegative(r.right), NotNegative(r.bottom)};
}

// Appends to the caller's vector, and the order of the calls is the order of the values. The
// vector is held by reference and has to outlive the sink.
struct Sink {
  std::vector<AnnotationValue>& out;
  void Add(PropVal v, bool asProperty = true) { out.push_back({std::move(v), asProperty}); }
  void Point(ULONG x, ULONG y, const AnnotationPoint& p) {
    Add(Int(x, p.x));
    Add(Int(y, p.y));
  }
  void Rect(const AnnotationRect& r) {
    Add(Int(kX1, r.left));
    Add(Int(kY1, r.top));
    Add(Int(kX2, r.right));
    Add(Int(kY2, r.bottom));
  }
};

// The kind values of `r`; `reply`: the reply's set (with the server's
// values, rectangles of bitmaps and stamps by their four edges), else the
// request's (with the kinds' coordinate limits).
void WriteKind(const AnnotationRecord& r, bool reply, std::vector<AnnotationValue>& out) {
  Sink s{out};
  const bool request = !reply;
  switch (r.type) {
    case ann::kHighlight: case ann::kBlackout: case ann::kStrikeout: case ann::kUnderline: {
      s.Add(ColourValue(kColor, r.color));
      PropVal rects(kRects, kKindElement);
      // The list element is written even when there are no rectangles, because ReadRects refuses
      // an annotation that lacks it.
      rects.children = PropListRef::Make(r.rects.size());
      for (const AnnotationRect& rect : r.rects) rects.AddChild(AnnotationRectElement(rect));
      s.Add(std::move(rects), false);
      s.Add(Int(kStartPos, r.start));
      s.Add(Int(kEndPos, r.end));
      return;
    }
    case ann::kStickyNote:
      s.Point(kX, kY, r.position);
      // Passing `reply` as the second argument makes the text a property in a reply and a child
      // element in a request; the other nullable texts below follow the same rule.
      s.Add(NullableStr(kText, r.text), reply);
      s.Add(ColourValue(kColor, r.color));
      s.Add(Bool(kKeepHistory, r.keepHistory));
      if (reply) s.Add(Int(kRevisions, r.revisions));
      return;
    case ann::kAttachment:
      s.Point(kX, kY, r.position);
      s.Add(Str(kMime, r.mimeType));
      s.Add(Str(kFilename, r.filename));
      // A reply leaves out an empty bitmap, which the reader treats as optional here; a request
      // sends the value even when it holds no bytes.
      if (request || !r.bitmap.empty()) s.Add(BytesValue(kBitmap, r.bitmap));
      if (reply) s.Add(SizeValue(kSize, r.size));
      return;
    case ann::kTextbox:
      s.Rect(request ? NotNegative(r.rect) : r.rect);
      s.Add(NullableStr(kText, r.text), reply);
      s.Add(Int(kTextSize, r.textSize));
      s.Add(ColourValue(kLineColor, r.lineColor));
      s.Add(ColourValue(kFillColor, r.fillColor));
      s.Add(Int(kThickness, r.thickness));
      s.Add(Int(kOpacity, r.opacity));
      s.Add(Int(kLineStyle, r.lineStyle));
      return;
    case ann::kBitmap: case ann::kStamp: {
      const AnnotationRect rect = request ? NotNegative(r.rect) : r.rect;
      // A request carries the top left corner as a point in addition to the four edges, both taken
      // from the already limited rectangle so that they agree.
      if (request) s.Point(kX, kY, {rect.left, rect.top});
      s.Rect(rect);
      if (request && r.type == ann::kBitmap) s.Add(ColourValue(kColorMask, 0));
      s.Add(Int(kOpacity, r.opacity));
      s.Add(Int(kRotation, r.rotation));
      // A bitmap annotation carries its bytes in both forms, even when empty, because ReadKind
      // demands them; a stamp's reply may go without, since they are optional there.
      if (r.type == ann::kBitmap || request || !r.bitmap.empty()) s.Add(BytesValue(kBitmap, r.bitmap));
      if (r.type == ann::kStamp) {
        s.Add(ColourValue(kColor, r.color));
        s.Add(Int(kStampId, r.stampId));
        if (reply && r.stampOwnerSid) s.Add(Str(kStampOwnerSid, *r.stampOwnerSid));
      }
      return;
    }
    case ann::kLine:
      s.Add(ColourValue(kColor, r.color));
      s.Add(Int(kThickness, r.thickness));
      s.Add(Int(kOpacity, r.opacity));
      s.Add(Int(kLineStyle, r.lineStyle));
      s.Add(Int(kBeginStyle, r.beginStyle));
      s.Add(Int(kEndStyle, r.endStyle));
      s.Add(ColourValue(kEndColor, r.endColor));
      // Only the request limits the coordinates; a reply gives the record's numbers as they are,
      // negative ones included.
      s.Point(kStartX, kStartY, request ? AnnotationPoint{NotNegative(r.begin.x), NotNegative(r.begin.y)} : r.begin);
      s.Point(kEndX, kEndY, request ? AnnotationPoint{NotNegative(r.finish.x), NotNegative(r.finish.y)} : r.finish);
      return;
    case ann::kRectangle:
      s.Rect(request ? NotNegative(r.rect) : r.rect);
      s.Add(ColourValue(kFillColor, r.fillColor));
      s.Add(ColourValue(kLineColor, r.lineColor));
      s.Add(Int(kThickness, r.thickness));
      s.Add(Int(kOpacity, r.opacity));
      s.Add(Int(kLineStyle, r.lineStyle));
      s.Add(Int(kBoxStyle, r.boxStyle));
      return;
    case ann::kPolygon: case ann::kFreehand: {
      PropVal points(kPoints, kKindElement);
      points.children = PropListRef::Make(r.points.size());
      for (const AnnotationPoint& p : r.points) points.AddChild(AnnotationPointElement(p));
      s.Add(std::move(points), false);
      s.Add(ColourValue(kColor, r.color));
      s.Add(Int(kThickness, r.thickness));
      s.Add(Int(kOpacity, r.opacity));
      s.Add(Int(kLineStyle, r.lineStyle));
      return;
    }
    case ann::kCallout:
      s.Rect(request ? NotNegative(r.rect) : r.rect);
      s.Point(kFocusX, kFocusY, request ? AnnotationPoint{NotNegative(r.focus.x), NotNegative(r.focus.y)} : r.focus);
      s.Add(ColourValue(kFillColor, r.fillColor));
      s.Add(ColourValue(kLineColor, r.lineColor));
      s.Add(Int(kThickness, r.thickness));
      s.Add(Int(kOpacity, r.opacity));
      s.Add(Int(kLineStyle, r.lineStyle));
      s.Add(Int(kFocusStyle, r.focusStyle));
      s.Add(NullableStr(kText, r.text), reply);
      s.Add(Int(kTextSize, r.textSize));
      return;
    default:
      return;
  }
}

template <class T>
T Limited(T v, T low, T high) {
  return std::clamp(v, low, high);
}

// A 16-bit value (thickness, opacity) limited as the signed number the
// kinds' members give and take: -4 is below 0, not 65532.
uint16_t LimitedShort(uint16_t v, int16_t low, int16_t high) {
  return static_cast<uint16_t>(std::clamp(static_cast<int16_t>(v), low, high));
}

}  // namespace

PropVal AnnotationRectElement(const AnnotationRect& r) {
  PropVal e(kRect, kKindElement);
  e.AddProperty(Int(kX1, r.left));
  e.AddProperty(Int(kY1, r.top));
  e.AddProperty(Int(kX2, r.right));
  e.AddProperty(Int(kY2, r.bottom));
  return e;
}

PropVal AnnotationPointElement(const AnnotationPoint& p) {
  PropVal e(kPoint, kKindElement);
  e.AddProperty(Int(kX, p.x));
  e.AddProperty(Int(kY, p.y));
  return e;
}

bool IsAnnotationKind(int32_t type) {
  // Odd numbers below kStickyNote lie inside the range but are not kinds. ReadAnnotation depends
  // on the difference: a number outside the range is an error, one of these odd ones is skipped.
  return type >= 0 && type < ann::kUnknown && !(type < ann::kStickyNote && (type & 1) != 0);
}

std::wstring ColourText(uint32_t colour) {
  wchar_t buffer[16];
  // Pads to six digits, so 0xFFFF gives "0x00ffff". A colour using the top byte comes out with up
  // to eight digits, which the buffer still holds with its terminator. ColourOf reads the text
  // back to the same number.
  swprintf(buffer, std::size(buffer), L"0x%06x", colour);
  return buffer;
}

// Lenient by design of its loop: it skips leading white space and an optional 0x, then takes hex
// digits until the first other character. "0x12z" gives 18, and a text without digits gives 0.
uint32_t ColourOf(const wchar_t* text) {
  if (text == nullptr) return 0;
  while (*text == L' ' || *text == L'\t' || *text == L'\n' || *text == L'\r' || *text == L'\v' || *text == L'\f')
    ++text;
  if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) text += 2;
  uint32_t value = 0;
  for (;; ++text) {
    const wchar_t c = *text;
    uint32_t digit;
    if (c >= L'0' && c <= L'9') {
      digit = static_cast<uint32_t>(c - L'0');
    } else if (c >= L'a' && c <= L'f') {
      digit = static_cast<uint32_t>(c - L'a' + 10);
    } else if (c >= L'A' && c <= L'F') {
      digit = static_cast<uint32_t>(c - L'A' + 10);
    } else {
      break;
    }
    // Each digit moves the earlier ones up four bits, and bits beyond 32 are lost, so of a longer
    // text only the last eight digits count.
    value = value << 4 | digit;
  }
  return value;
}

AnnotationRead ReadAnnotation(const PropVal& e, AnnotationForm form, AnnotationRecord& r) {
  // The checks up to the skip below run before anything is assigned, so a skipped annotation
  // leaves `r` untouched.
  if (e.id != kAnn || ValueCount(e) == 0) Bad();
  const int32_t type = Integer(Need(e, kType));
  if (type < 0 || type >= ann::kUnknown) Bad();
  // A kind without a class is passed over whole, whatever else it carries.
  if (!IsAnnotationKind(type)) return AnnotationRead::kSkipped;
  r.type = type;
  if (form == AnnotationForm::kReply) {
    r.id = Integer(Need(e, kId));
    r.creatorSid = Text(Need(e, kSid));
    r.created = Date(Need(e, kCreated));
    r.lastModified = Date(Need(e, kLastModified));
  } else {
    // Neither id is demanded in a request; one that is absent leaves the record's own number in
    // place.
    Optional(e, kId, r.id, Integer);
    Optional(e, kTempId, r.tempId, Integer);
  }
  r.isProtected = Boolean(Need(e, kProtect));
  r.isPrivate = Boolean(Need(e, kPrivate));
  // Reset first, as an absent comment must not leave the text of an earlier reading behind. A
  // comment holding no string ends up null as well.
  r.comment.reset();
  if (const PropVal* comment = Find(e, kComment)) r.comment = Text(*comment);
  ReadKind(e, form, r);
  return AnnotationRead::kRead;
}

// The values common to the kinds come first, then those of WriteKind in its order. Null texts
// among the common ones are left out here, whereas AnnotationRequestElement sends a null comment
// as an element without a value.
PropVal AnnotationReplyElement(const AnnotationRecord& r, std::optional<int32_t> pageNum) {
  PropVal e(kAnn, kKindElement);
  e.AddProperty(Int(kType, r.type));
  e.AddProperty(Int(kId, r.id));
  if (pageNum) e.AddProperty(Int(kPageNum, *pageNum));
  if (r.creatorSid) e.AddProperty(Str(kSid, *r.creatorSid));
  e.AddProperty(DateValue(kCreated, r.created));
  e.AddProperty(DateValue(kLastModified, r.lastModified));
  e.AddProperty(Bool(kProtect, r.isProtected));
  e.AddProperty(Bool(kPrivate, r.isPrivate));
  if (r.comment) e.AddProperty(Str(kComment, *r.comment));
  std::vector<AnnotationValue> values;
  WriteKind(r, true, values);
  for (AnnotationValue& v : values) {
    if (v.asProperty) {
      e.AddProperty(std::move(v.value));
    } else {
      e.AddChild(std::move(v.value));
    }
  }
  return e;
}

std::vector<AnnotationValue> AnnotationKindValues(const AnnotationRecord& r) {
  std::vector<AnnotationValue> values;
  WriteKind(r, false, values);
  return values;
}

// Works in place and by r.type, so the type has to be set before. Kinds not named here keep their
// values.
void LimitAnnotationValues(AnnotationRecord& r) {
  switch (r.type) {
    case ann::kBlackout:
      // A blackout has just two colours: 0 stays 0 and any other, such as 0xFFFF, becomes
      // 0xFFFFFF.
      if (r.color != 0) r.color = 0xFFFFFF;
      break;
    case ann::kTextbox: case ann::kCallout:
      r.thickness = LimitedShort(r.thickness, 0, 255);
      r.opacity = LimitedShort(r.opacity, 0, 100);
      r.textSize = Limited<int32_t>(r.textSize, 1, 1638);
      break;
    case ann::kLine: case ann::kPolygon: case ann::kFreehand:
      // Lines, polygons and freehands need a thickness of at least 1, where a rectangle or text
      // box may have 0.
      r.thickness = LimitedShort(r.thickness, 1, 255);
      r.opacity = LimitedShort(r.opacity, 0, 100);
      break;
    case ann::kRectangle:
      r.thickness = LimitedShort(r.thickness, 0, 255);
      r.opacity = LimitedShort(r.opacity, 0, 100);
      break;
    case ann::kBitmap: case ann::kStamp:
      r.opacity = LimitedShort(r.opacity, 0, 100);
      break;
    default:
      break;
  }
}

PropVal AnnotationRequestElement(const AnnotationRecord& r) {
  // The map puts the values in ascending order of their ids, whatever order they are added in;
  // properties and children are each appended in that order. A second value with the same id
  // replaces the first.
  std::map<ULONG, AnnotationValue> sorted;
  auto add = [&](PropVal v, bool asProperty) {
    // The id is copied before the value is moved from, since the order in which call arguments are
    // evaluated is not fixed.
    const ULONG id = v.id;
    sorted.insert_or_assign(id, AnnotationValue{std::move(v), asProperty});
  };
  // Exactly one of the two ids is sent: a record whose id is 0 is identified by its temporary id.
  if (r.id == 0) {
    add(Int(kTempId, r.tempId), true);
  } else {
    add(Int(kId, r.id), true);
  }
  add(Int(kType, r.type), true);
  add(NullableStr(kComment, r.comment), false);
  add(Bool(kProtect, r.isProtected), true);
  add(Bool(kPrivate, r.isPrivate), true);
  for (AnnotationValue& v : AnnotationKindValues(r)) add(std::move(v.value), v.asProperty);
  PropVal e(kAnn, kKindElement);
  for (auto& [id, v] : sorted) {
    if (v.asProperty) {
      e.AddProperty(std::move(v.value));
    } else {
      e.AddChild(std::move(v.value));
    }
  }
  return e;
}

// Sets only what differs from a fresh AnnotationRecord for the kind. A number that is no kind
// falls into the last branch and gets thickness 1 and opacity 100 without an error.
AnnotationRecord DefaultAnnotation(int32_t type) {
  AnnotationRecord r;
  r.type = type;
  switch (type) {
    case ann::kStickyNote:
      // An empty text rather than a null one, so a new note is written with a string value.
      r.text = L"";
      r.color = 0xFFFF;
      break;
    case ann::kHighlight: case ann::kBlackout: case ann::kStrikeout: case ann::kUnderline:
      r.color = 0xFFFF;
      break;
    case ann::kBitmap: case ann::kStamp:
      r.opacity = 100;
      break;
    case ann::kAttachment:
      break;
    default:  // polygon, freehand, rectangle, textbox, line, callout
      r.thickness = 1;
      r.opacity = 100;
      break;
  }
  return r;
}

}  // namespace repoclient::wireformat
