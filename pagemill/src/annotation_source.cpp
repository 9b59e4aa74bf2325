/*
 * Turns a repository page's annotations into plain AnnotationValues records for the burn-in.
 * RepositoryAnnotations wraps the page; Count and Get go through its IHVPage interface, and Get
 * then reads the members that belong to the requested kind, late-bound by name. A COM failure
 * leaves as an exception, so the caller gets a finished record or none. FoundWordRect serves
 * search hits instead, but shares RectOf with the annotation reads.
 */
#include "annotation_source.h"

#include <cstring>

#include "errors.h"
#include "repoclient.h"
#include "repository.h"

namespace pagemill {

namespace {

int32_t Long(IDispatch* object, const wchar_t* name) { return int32_t(ToLong(GetMember(object, name))); }
// 16-bit values (thicknesses, opacities) are sign-extended.
int32_t Short(IDispatch* object, const wchar_t* name) { return int16_t(ToLong(GetMember(object, name))); }

// The query yields null both for a null object and for one without IHVRectangle, so both end in
// E_POINTER.
PageRect RectOf(IDispatch* object) {
  CComQIPtr<IHVRectangle> r(object);
  if (!r) RaiseIfFailed(E_POINTER);
  LONG v[4] = {};
  RaiseIfFailed(r->get_Left(&v[0]));
  RaiseIfFailed(r->get_Top(&v[1]));
  RaiseIfFailed(r->get_Right(&v[2]));
  RaiseIfFailed(r->get_Bottom(&v[3]));
  return PageRect{v[0], v[1], v[2], v[3]};
}

PagePoint PointOf(IDispatch* object) {
  CComQIPtr<IHVPoint> p(object);
  if (!p) RaiseIfFailed(E_POINTER);
  LONG x = 0, y = 0;
  RaiseIfFailed(p->get_x(&x));
  RaiseIfFailed(p->get_y(&y));
  return PagePoint{x, y};
}

// The picture of a stamp or bitmap: the bytes of a one-dimensional byte array.
void PictureOf(const VARIANT& v, AnnotationValues& a) {
  // The type must match exactly. Any other variant, a null array or one with several dimensions
  // leaves hasData false and raises nothing.
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray || SafeArrayGetDim(v.parray) != 1) return;
  a.data = ByteArrayOf(v);
  a.hasData = true;
}

class PageAnnotations : public AnnotationSource {
 public:
  explicit PageAnnotations(IDispatch* page) : page_(page) {
    // Failing here spares Count and Get a test of page_.
    if (!page_) RaiseIfFailed(E_POINTER);
  }

  long Count(int32_t kind) override {
    LONG n = 0;
    RaiseIfFailed(page_->get_AnnotationCount(Annotation_Type(kind), &n));
    return n;
  }

  AnnotationValues Get(int32_t kind, long index) override {
    CComPtr<IDispatch> object;
    RaiseIfFailed(page_->get_Annotation(Annotation_Type(kind), index, &object));
    if (!object) RaiseIfFailed(E_POINTER);
    IDispatch* o = object;
    AnnotationValues a;
    a.kind = kind;
    switch (kind) {
      case kAnnHighlight:
      case kAnnBlackout:
      case kAnnStrikeout:
      case kAnnUnderline: {
        a.colour = COLORREF(Long(o, L"Color"));
        // The object's own Type replaces the requested kind, so the record may name another kind
        // than the one it was fetched under. The switch goes on testing the parameter.
        a.kind = Long(o, L"Type");
        long n = Long(o, L"RectangleCount");
        for (long j = 1; j <= n; ++j) a.rects.push_back(RectangleDimensions(GetObjectMember(o, L"Rectangle", {CComVariant(j)})));
        break;
      }
      case kAnnStamp:
        a.rect = RectOf(GetObjectMember(o, L"Rectangle"));
        a.colour = COLORREF(Long(o, L"Color"));
        a.rotation = Long(o, L"Rotation");
        PictureOf(GetMember(o, L"Data"), a);
        break;
      case kAnnRectangle:
        a.rect = RectOf(GetObjectMember(o, L"Rectangle"));
        a.fillColour = COLORREF(Long(o, L"FillColor"));
        // Going through Short, a value of 65535 arrives as -1.
        a.thickness = Short(o, L"Thickness");
        a.boxStyle = Long(o, L"BoxStyle");
        a.opacity = Short(o, L"Opacity");
        a.kind = Long(o, L"Type");
        break;
      case kAnnFreehand: {
        a.thickness = Short(o, L"Thickness");
        long n = Long(o, L"Count");
        for (long i = 1; i <= n; ++i) {
          CComVariant item = GetMember(o, L"Item", {CComVariant(i)});
          // An item that is no object, or has no IHVPoint, becomes the (-1, -1) break between two
          // strokes instead of an error.
          CComQIPtr<IHVPoint> point(item.vt == VT_DISPATCH ? item.pdispVal : nullptr);
          a.points.push_back(point ? PointOf(point) : PagePoint{-1, -1});
        }
        a.lineStyle = Long(o, L"LineStyle");
        a.colour = COLORREF(Long(o, L"Color"));
        a.kind = Long(o, L"Type");
        break;
      }
      case kAnnLine:
        a.points = {PointOf(GetObjectMember(o, L"BeginPosition")), PointOf(GetObjectMember(o, L"EndPosition"))};
        a.thickness = Short(o, L"Thickness");
        a.colour = COLORREF(Long(o, L"Color"));
        a.endColour = COLORREF(Long(o, L"EndColor"));
        a.lineStyle = Long(o, L"LineStyle");
        a.beginStyle = Long(o, L"BeginStyle");
        a.endStyle = Long(o, L"EndStyle");
        a.kind = Long(o, L"Type");
        break;
      case kAnnTextbox:
      case kAnnCallout: {
        a.rect = RectOf(GetObjectMember(o, L"Rectangle"));
        a.thickness = Short(o, L"Thickness");
        a.kind = Long(o, L"Type");
        a.opacity = Short(o, L"Opacity");
        a.fillColour = COLORREF(Long(o, L"FillColor"));
        CComVariant text = GetMember(o, L"Text");
        // Values other than strings leave the text empty. The assignment copies up to the first
        // null character.
        if (text.vt == VT_BSTR && text.bstrVal) a.text = text.bstrVal;
        // This tests the parameter because a.kind was overwritten by Type above.
        if (kind == kAnnCallout) {
          a.points = {PointOf(GetObjectMember(o, L"FocusPosition"))};
          a.lineColour = COLORREF(Long(o, L"LineColor"));
          a.lineStyle = Long(o, L"LineStyle");
          a.endStyle = Long(o, L"FocusStyle");
        }
        break;
      }
      case kAnnBitmap:
        a.rect = RectOf(GetObjectMember(o, L"Rectangle"));
        PictureOf(GetMember(o, L"Bitmap"), a);
        a.rotation = Long(o, L"Rotation");
        break;
      // An unlisted kind raises nothing and returns a record with only its kind set.
      default: break;
    }
    return a;
  }

 private:
  CComQIPtr<IHVPage> page_;
};

}  // namespace

std::unique_ptr<AnnotationSource> RepositoryAnnotations(IDispatch* page) { return std::make_unique<PageAnnotations>(page); }

PageRect FoundWordRect(const VARIANT& word) {
  if (word.vt != VT_DISPATCH || !word.pdispVal) RaiseIfFailed(E_POINTER);
  CComVariant d = GetMember(word.pdispVal, L"Dimensions");
  if (d.vt == VT_RECORD && d.pvRecord) {
    HVRectStruct r{};
    // The record's bytes are taken as they lie, so HVRectStruct must keep the repository record's
    // layout.
    std::memcpy(&r, d.pvRecord, sizeof r);
    return PageRect{r.Left, r.Top, r.Right, r.Bottom};
  }
  if (d.vt == VT_DISPATCH && d.pdispVal) return RectOf(d.pdispVal);
  // Reached when Dimensions is neither a record nor an object. The raise leaves the function, and
  // the return only satisfies the signature.
  RaiseIfFailed(E_POINTER);
  return {};
}

}  // namespace pagemill
