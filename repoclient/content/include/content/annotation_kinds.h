// The annotation kinds with classes of their own: each serves its own dual
// interface and IHVAnnotation, and keeps its geometry in child objects
// (CHVRectangle, CHVPoint) that callers change directly:
//
//   CHVLinkedAnnotation      highlight, blackout, strikeout, underline (0, 2, 4, 6)
//   CHVStickyNote            sticky note (8)
//   CHVAttachmentAnnotation  attachment (9), attachment_streams.h
//   CHVTextboxAnnotation     text box (10)
//   CHVBitmapAnnotation      bitmap (11)
//   CHVLineAnnotation        line (12)
//   CHVRectangleAnnotation   rectangle (13)
//   CHVVectorAnnotation      polygon and freehand (14, 17)
//   CHVCalloutAnnotation     callout (15)
//   CHVStampAnnotation       stamp (16)
//
// The values of a kind are held as the codec's record; the child objects
// hold the geometry and are read into the record when the values are
// collected (the record's geometry is a copy, refreshed then).  Setters
// only record: the protection check, the value stored unchecked, dirty set.
// Thickness, opacity and text size are limited to the kind's ranges when
// the values are collected for an update, and the limited values stay.
// Getters refuse a null out pointer with E_POINTER.
//
// The classes are made only by the page (its AddAnnotation and its reader)
// through AnnotationCreators(); none is registered for callers.
//
// Errors: COM members return HRESULTs with the COM error object; the
// operations for the page throw.
// Thread safety: registered "Both" with interlocked reference counts; no
// lock (see annotation.h).
#pragma once

#include <vector>

#include "content/annotation.h"
#include "content/geometry.h"

namespace repoclient::content {

inline constexpr HRESULT kHrNoTextPosition = Hr(0x80040455u);  // "Annotation must contain a text position ..."
inline constexpr ULONG kIdPersonalStamp = 210057, kIdPublicStamp = 210058, kIdStampRecord = 210059;
inline constexpr ULONG kIdStampData = 100730, kIdStampOwnerSid = 210162;

// What the kind classes share: the record of their values, their geometry
// objects and the collection of their values.
class KindAnnotation : public IHVAnnotationImpl {
 public:
  void AppendAnnotationProperties() override;
  void ProtectGeometry() override;
  AnnotationRecord Values() override;
  void SetKindValues(const AnnotationRecord& values) override;
  // The values of a new object (the type of a class of one kind stays).
  virtual void Init(const AnnotationRecord& values);
  Annotation_Type GetAnnotationType() override { return static_cast<Annotation_Type>(v_.type); }
  bool HasInvalidRectangle() override;
  bool HasInvalidPoint() override;
  bool HasInvalidTextPosition() override;

  enum class RectRule { kNone, kStrict, kLenient };
  struct Geometry {
    bool rect = false;  // one rectangle: AnnotationRecord::rect
    RectRule rule = RectRule::kNone;
    // Up to two points and the record's fields they stand for.
    std::vector<wireformat::AnnotationPoint AnnotationRecord::*> points;
    bool checkPoints = false;  // a negative point is invalid at an update
    bool rectList = false;     // the linked kinds' rectangles: AnnotationRecord::rects
    bool pointList = false;    // the vector kinds' points (null entries break): AnnotationRecord::points
  };

 protected:
  KindAnnotation(const AnnotationRecord& values, const Geometry& geometry);
  ~KindAnnotation() override;

  // The record with the geometry objects' current values.
  void Pull();
  // The geometry objects with the record's values (set directly: no check,
  // no modified flag).
  void Push();

  // The trace line, then `body` under the class's interface.
  template <class Body>
  HRESULT Kind(const char* name, Body&& body) {
    TraceA("%s", name);
    return GuardComMethod(GetInterfaceId(), std::forward<Body>(body));
  }
  // A setter: the protection check, `store`, dirty.
  template <class Store>
  HRESULT Set(const char* name, Store&& store) {
    return Kind(name, [&]() -> HRESULT {
      CheckAnnotationProtection();
      store();
      SetDirty();
      return S_OK;
    });
  }
  template <class T, class V>
  static HRESULT Get(T* out, V value) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<T>(value);
    return S_OK;
  }
  static HRESULT GetText(BSTR* out, const std::optional<std::wstring>& text);
  static HRESULT GetText(BSTR* out, const std::wstring& text);
  static void StoreText(std::optional<std::wstring>& field, BSTR text);
  // The child's IDispatch into *out (E_POINTER for a null out).
  static HRESULT Child(CHVPoint* child, IDispatch** out) { return Child(static_cast<IHVPoint*>(child), out); }
  static HRESULT Child(CHVRectangle* child, IDispatch** out) { return Child(static_cast<IHVRectangle*>(child), out); }
  static HRESULT Child(IUnknown* child, IDispatch** out);
  // As Child, but a null out pointer hands out nothing and succeeds (the
  // rectangle annotation's and the text box's Rectangle).
  static HRESULT ChildOrNothing(CHVRectangle* child, IDispatch** out) {
    return out == nullptr ? S_OK : Child(child, out);
  }
  static HRESULT GetVariant(VARIANT* out, const std::vector<uint8_t>& bytes);
  // The same, VT_EMPTY when there are no bytes (a bitmap never set).
  static HRESULT GetBitsOrEmpty(VARIANT* out, const std::vector<uint8_t>& bytes);
  // A byte array's bytes; E_INVALIDARG for another kind of value.
  static std::vector<uint8_t> BytesOf(const VARIANT& value);

  AnnotationRecord v_;
  Geometry geometry_;
  CComPtr<CComObject<CHVRectangle>> rect_;
  std::vector<CComPtr<CComObject<CHVPoint>>> points_;
  std::vector<CComPtr<CComObject<CHVRectangle>>> rectList_;
  std::vector<CComPtr<CComObject<CHVPoint>>> pointList_;
  bool listChanged_ = false;
  bool locked_ = false;
};

// The class frame of a kind: the COM map with both interfaces, the
// forwarders of IHVAnnotation, the dispatch and interface hooks.
#define HV_KIND_CLASS(Class, Itf)                                                                       \
  class Class : public CComObjectRootEx<CComMultiThreadModel>,                                        \
                public ISupportErrorInfoImpl<&IID_##Itf, &IID_IHVAnnotation>,                          \
                public KindAnnotation,                                                                \
                public IDispatchImpl<IHVAnnotation>,                                                  \
                public IDispatchImpl<Itf>

#define HV_KIND_MEMBERS(Class, Itf)                                                                   \
 public:                                                                                              \
  BEGIN_COM_MAP(Class)                                                                                \
    COM_INTERFACE_ENTRY(Itf)                                                                          \
    COM_INTERFACE_ENTRY(IHVAnnotation)                                                                \
    COM_INTERFACE_ENTRY2(IDispatch, Itf)                                                              \
    COM_INTERFACE_ENTRY(ISupportErrorInfo)                                                            \
    HV_ANNOTATION_IMPL_ENTRY                                                                          \
  END_COM_MAP()                                                                                       \
  HV_ANNOTATION_FORWARDERS                                                                            \
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<Itf*>(this)); } \
  GUID GetInterfaceId() override { return IID_##Itf; }                                                \
  static MadeAnnotation Create(const AnnotationRecord& values);

HV_KIND_CLASS(CHVLinkedAnnotation, IHVLinkedAnnotation) {
  HV_KIND_MEMBERS(CHVLinkedAnnotation, IHVLinkedAnnotation)
  CHVLinkedAnnotation();
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Color(OLE_COLOR* pVal) override { return Get(pVal, v_.color); }
  HRESULT put_Color(OLE_COLOR v) override;
  HRESULT RemoveAllRectangles() override;
  HRESULT get_RectangleCount(LONG* pVal) override { return Get(pVal, rectList_.size()); }
  HRESULT get_Rectangle(LONG Index, IDispatch** pVal) override;
  HRESULT RemoveRectangle(IDispatch* Rect) override;
  HRESULT AddRectangle(IDispatch** pVal) override;
  HRESULT get_Start(LONG* pVal) override { return Get(pVal, v_.start); }
  HRESULT put_Start(LONG v) override;
  HRESULT get_End(LONG* pVal) override { return Get(pVal, v_.end); }
  HRESULT put_End(LONG v) override;
  HRESULT LinkRectangles(IDispatch* pText) override;

  // The rectangles of the words of a text range, merged into lines: a word
  // joins the rectangle before it unless it stands more than 22 pixels to
  // its right or both its top and its bottom differ by more than 10.
  static std::vector<HVRectStruct> MergeIntoLines(const std::vector<HVRectStruct>& words);
};

HV_KIND_CLASS(CHVStickyNote, IHVStickyNote) {
  HV_KIND_MEMBERS(CHVStickyNote, IHVStickyNote)
  CHVStickyNote();
  HRESULT get_Position(IDispatch** pVal) override { return Child(points_[0], pVal); }
  HRESULT get_Text(BSTR* pVal) override { return GetText(pVal, v_.text); }
  HRESULT put_Text(BSTR v) override;
  HRESULT get_Color(OLE_COLOR* pVal) override { return Get(pVal, v_.color); }
  HRESULT put_Color(OLE_COLOR v) override;
  HRESULT get_KeepHistory(VARIANT_BOOL* pVal) override { return Get(pVal, keepHistory_); }
  HRESULT put_KeepHistory(VARIANT_BOOL v) override;
  HRESULT get_Revisions(LONG* pVal) override;
  HRESULT get_RevisionHistory(IDispatch** pVal) override;
  AnnotationRecord Values() override;
  void Init(const AnnotationRecord& values) override;
  void AppendAnnotationProperties() override;

 private:
  // The 16-bit value as it was put (1 reads back 1; any value not 0 is sent
  // as true).
  VARIANT_BOOL keepHistory_ = VARIANT_FALSE;
};

HV_KIND_CLASS(CHVTextboxAnnotation, IHVTextboxAnnotation) {
  HV_KIND_MEMBERS(CHVTextboxAnnotation, IHVTextboxAnnotation)
  CHVTextboxAnnotation();
  HRESULT get_Rectangle(IDispatch** pVal) override { return ChildOrNothing(rect_, pVal); }
  HRESULT get_LineColor(OLE_COLOR* pVal) override { return Get(pVal, v_.lineColor); }
  HRESULT put_LineColor(OLE_COLOR v) override;
  HRESULT get_FillColor(OLE_COLOR* pVal) override { return Get(pVal, v_.fillColor); }
  HRESULT put_FillColor(OLE_COLOR v) override;
  HRESULT get_Text(BSTR* pVal) override { return GetText(pVal, v_.text); }
  HRESULT put_Text(BSTR v) override;
  HRESULT get_Thickness(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.thickness)); }
  HRESULT put_Thickness(SHORT v) override;
  HRESULT get_LineStyle(Line_Style* pVal) override { return Get(pVal, v_.lineStyle); }
  HRESULT put_LineStyle(Line_Style v) override;
  HRESULT get_Opacity(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.opacity)); }
  HRESULT put_Opacity(SHORT v) override;
  HRESULT get_TextSize(LONG* pVal) override { return Get(pVal, v_.textSize); }
  HRESULT put_TextSize(LONG v) override;
};

HV_KIND_CLASS(CHVBitmapAnnotation, IHVBitmapAnnotation) {
  HV_KIND_MEMBERS(CHVBitmapAnnotation, IHVBitmapAnnotation)
  CHVBitmapAnnotation();
  HRESULT get_Rectangle(IDispatch** pVal) override { return Child(rect_, pVal); }
  HRESULT get_Bitmap(VARIANT* pVal) override { return GetBitsOrEmpty(pVal, v_.bitmap); }
  HRESULT put_Bitmap(VARIANT v) override;
  HRESULT get_Opacity(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.opacity)); }
  HRESULT put_Opacity(SHORT v) override;
  HRESULT get_Rotation(Rotation_Amount* pVal) override { return Get(pVal, v_.rotation); }
  HRESULT put_Rotation(Rotation_Amount v) override;
};

HV_KIND_CLASS(CHVLineAnnotation, IHVLineAnnotation) {
  HV_KIND_MEMBERS(CHVLineAnnotation, IHVLineAnnotation)
  CHVLineAnnotation();
  HRESULT get_BeginPosition(IDispatch** pVal) override { return Child(points_[0], pVal); }
  HRESULT get_EndPosition(IDispatch** pVal) override { return Child(points_[1], pVal); }
  HRESULT get_Color(OLE_COLOR* pVal) override { return Get(pVal, v_.color); }
  HRESULT put_Color(OLE_COLOR v) override;
  HRESULT get_Thickness(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.thickness)); }
  HRESULT put_Thickness(SHORT v) override;
  HRESULT get_LineStyle(Line_Style* pVal) override { return Get(pVal, v_.lineStyle); }
  HRESULT put_LineStyle(Line_Style v) override;
  HRESULT get_BeginStyle(Line_Ending* pVal) override { return Get(pVal, v_.beginStyle); }
  HRESULT put_BeginStyle(Line_Ending v) override;
  HRESULT get_EndStyle(Line_Ending* pVal) override { return Get(pVal, v_.endStyle); }
  HRESULT put_EndStyle(Line_Ending v) override;
  HRESULT get_Opacity(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.opacity)); }
  HRESULT put_Opacity(SHORT v) override;
  HRESULT get_EndColor(OLE_COLOR* pVal) override { return Get(pVal, v_.endColor); }
  HRESULT put_EndColor(OLE_COLOR v) override;
};

HV_KIND_CLASS(CHVRectangleAnnotation, IHVRectangleAnnotation) {
  HV_KIND_MEMBERS(CHVRectangleAnnotation, IHVRectangleAnnotation)
  CHVRectangleAnnotation();
  HRESULT get_Rectangle(IDispatch** pVal) override { return ChildOrNothing(rect_, pVal); }
  HRESULT get_BoxStyle(Box_Style* pVal) override { return Get(pVal, v_.boxStyle); }
  HRESULT put_BoxStyle(Box_Style v) override;
  HRESULT get_FillColor(OLE_COLOR* pVal) override { return Get(pVal, v_.fillColor); }
  HRESULT put_FillColor(OLE_COLOR v) override;
  HRESULT get_LineColor(OLE_COLOR* pVal) override { return Get(pVal, v_.lineColor); }
  HRESULT put_LineColor(OLE_COLOR v) override;
  HRESULT get_Thickness(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.thickness)); }
  HRESULT put_Thickness(SHORT v) override;
  HRESULT get_LineStyle(Line_Style* pVal) override { return Get(pVal, v_.lineStyle); }
  HRESULT put_LineStyle(Line_Style v) override;
  HRESULT get_Opacity(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.opacity)); }
  HRESULT put_Opacity(SHORT v) override;
};

HV_KIND_CLASS(CHVVectorAnnotation, IHVVectorAnnotation) {
  HV_KIND_MEMBERS(CHVVectorAnnotation, IHVVectorAnnotation)
  CHVVectorAnnotation();
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Color(OLE_COLOR* pVal) override { return Get(pVal, v_.color); }
  HRESULT put_Color(OLE_COLOR v) override;
  HRESULT get_Opacity(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.opacity)); }
  HRESULT put_Opacity(SHORT v) override;
  HRESULT get_Thickness(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.thickness)); }
  HRESULT put_Thickness(SHORT v) override;
  HRESULT get_LineStyle(Line_Style* pVal) override { return Get(pVal, v_.lineStyle); }
  HRESULT put_LineStyle(Line_Style v) override;
  HRESULT get_Count(LONG* pVal) override { return Get(pVal, pointList_.size()); }
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT RemoveAllPoints() override;
  HRESULT AddPoint(IDispatch** pVal) override;
  HRESULT AddBreak() override;
  HRESULT Translate(LONG x, LONG y) override;
};

HV_KIND_CLASS(CHVCalloutAnnotation, IHVCalloutAnnotation) {
  HV_KIND_MEMBERS(CHVCalloutAnnotation, IHVCalloutAnnotation)
  CHVCalloutAnnotation();
  HRESULT get_Rectangle(IDispatch** pVal) override { return Child(rect_, pVal); }
  HRESULT get_FocusPosition(IDispatch** pVal) override { return Child(points_[0], pVal); }
  HRESULT get_LineColor(OLE_COLOR* pVal) override { return Get(pVal, v_.lineColor); }
  HRESULT put_LineColor(OLE_COLOR v) override;
  HRESULT get_FillColor(OLE_COLOR* pVal) override { return Get(pVal, v_.fillColor); }
  HRESULT put_FillColor(OLE_COLOR v) override;
  HRESULT get_Text(BSTR* pVal) override { return GetText(pVal, v_.text); }
  HRESULT put_Text(BSTR v) override;
  HRESULT get_Thickness(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.thickness)); }
  HRESULT put_Thickness(SHORT v) override;
  HRESULT get_LineStyle(Line_Style* pVal) override { return Get(pVal, v_.lineStyle); }
  HRESULT put_LineStyle(Line_Style v) override;
  HRESULT get_FocusStyle(Line_Ending* pVal) override { return Get(pVal, v_.focusStyle); }
  HRESULT put_FocusStyle(Line_Ending v) override;
  HRESULT get_Opacity(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.opacity)); }
  HRESULT put_Opacity(SHORT v) override;
  HRESULT get_TextSize(LONG* pVal) override { return Get(pVal, v_.textSize); }
  HRESULT put_TextSize(LONG v) override;
};

HV_KIND_CLASS(CHVStampAnnotation, IHVStampAnnotation) {
  HV_KIND_MEMBERS(CHVStampAnnotation, IHVStampAnnotation)
  CHVStampAnnotation();
  HRESULT get_Rectangle(IDispatch** pVal) override { return Child(rect_, pVal); }
  HRESULT get_Color(OLE_COLOR* pVal) override { return Get(pVal, v_.color); }
  HRESULT put_Color(OLE_COLOR v) override;
  HRESULT get_Data(VARIANT* pVal) override { return GetVariant(pVal, v_.bitmap); }
  HRESULT put_Data(VARIANT v) override;
  HRESULT get_Rotation(Rotation_Amount* pVal) override { return Get(pVal, v_.rotation); }
  HRESULT put_Rotation(Rotation_Amount v) override;
  HRESULT get_IsCommon(VARIANT_BOOL* pVal) override { return Get(pVal, v_.stampId > 0 ? VARIANT_TRUE : VARIANT_FALSE); }
  HRESULT get_StampID(LONG* pVal) override { return Get(pVal, v_.stampId); }
  HRESULT put_StampID(LONG v) override;
  HRESULT put_Stamp(IDispatch* v) override;
  HRESULT Import(BSTR Path) override;
  HRESULT get_IsPublic(VARIANT_BOOL* pVal) override { return Get(pVal, isPublic_ ? VARIANT_TRUE : VARIANT_FALSE); }
  HRESULT get_OwnerSID(BSTR* pVal) override;
  HRESULT get_Opacity(SHORT* pVal) override { return Get(pVal, static_cast<int16_t>(v_.opacity)); }
  HRESULT put_Opacity(SHORT v) override;
  void Init(const AnnotationRecord& values) override;

 private:
  bool isPublic_ = true;
};

}  // namespace repoclient::content
