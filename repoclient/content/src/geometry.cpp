/*
 * Provides the point and rectangle objects used for annotations, and turns their plain structs
 * into wire elements. Setters funnel into Put, or put_Dimensions for a whole rectangle, which
 * refuses a locked object or a negative value, stores the value and sets modified_; getters read
 * the fields directly. Create makes an object from known values without marking it modified.
 */
#include "content/geometry.h"

#include "content/content_ids.h"
#include "wire/com_errors.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "wire/annotation_wire.h"

namespace repoclient::content {

namespace {

// The two checks of every setter, in their order.
void CheckPut(bool locked, std::initializer_list<LONG> values) {
  // The lock is tested first, so a negative value on a locked object reports the protection and
  // not the argument.
  if (locked) throw kHrProtectedAnnotation;
  for (LONG v : values)
    if (v < 0) throw static_cast<HRESULT>(E_INVALIDARG);
}

}  // namespace

PropVal BuildPointElement(const HVPointStruct& p) { return wireformat::AnnotationPointElement({p.x, p.y}); }

PropVal BuildRectElement(const HVRectStruct& r) {
  // The braces fill the wire type by position, so the order Left, Top, Right, Bottom matters.
  return wireformat::AnnotationRectElement({r.Left, r.Top, r.Right, r.Bottom});
}

// ---- CHVPoint ----

CHVPoint::CHVPoint() { TraceA("CHVPoint::CHVPoint"); }
CHVPoint::~CHVPoint() { TraceA("CHVPoint::~CHVPoint"); }

CComObject<CHVPoint>* CHVPoint::Create(LONG x, LONG y) {
  CComObject<CHVPoint>* p = nullptr;
  ThrowIfFailed(CComObject<CHVPoint>::CreateInstance(&p));
  // CreateInstance starts the count at 0; this reference belongs to the caller, who must release
  // or adopt it.
  p->AddRef();
  p->x_ = x;
  p->y_ = y;
  return p;
}

HRESULT CHVPoint::get_x(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = x_;
  return S_OK;
}

HRESULT CHVPoint::get_y(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = y_;
  return S_OK;
}

HRESULT CHVPoint::get_Coordinates(HVPointStruct* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = {x_, y_};
  return S_OK;
}

// A null pointer means that coordinate stays as it is. Both values are checked before either is
// stored: (5, -1) fails and leaves x untouched.
HRESULT CHVPoint::Put(const char* name, const LONG* x, const LONG* y) {
  TraceA("CHVPoint::%s", name);
  return GuardComMethod(IID_IHVPoint, [&]() -> HRESULT {
    if (locked_) throw kHrProtectedAnnotation;
    if ((x != nullptr && *x < 0) || (y != nullptr && *y < 0)) throw static_cast<HRESULT>(E_INVALIDARG);
    if (x != nullptr) x_ = *x;
    if (y != nullptr) y_ = *y;
    modified_ = true;
    return S_OK;
  });
}

HRESULT CHVPoint::put_x(LONG v) { return Put("put_X", &v, nullptr); }
HRESULT CHVPoint::put_y(LONG v) { return Put("put_Y", nullptr, &v); }
HRESULT CHVPoint::put_Coordinates(HVPointStruct v) { return Put("put_Coordinates", &v.x, &v.y); }

// ---- CHVRectangle ----

CHVRectangle::CHVRectangle() { TraceA("CHVRectangle::CHVRectangle"); }

CComObject<CHVRectangle>* CHVRectangle::Create(const HVRectStruct& r) {
  CComObject<CHVRectangle>* p = nullptr;
  ThrowIfFailed(CComObject<CHVRectangle>::CreateInstance(&p));
  p->AddRef();
  p->r_ = r;
  return p;
}

HRESULT CHVRectangle::Put(const char* name, LONG* edge, LONG value) {
  TraceA("CHVRectangle::%s", name);
  return GuardComMethod(IID_IHVRectangle, [&]() -> HRESULT {
    CheckPut(locked_, {value});
    *edge = value;
    modified_ = true;
    return S_OK;
  });
}

// Each use makes a getter and a setter for one edge; the setter passes the field's address, so Put
// writes it only after its checks.
#define HV_RECT_EDGE(Name, field)                                        \
  HRESULT CHVRectangle::get_##Name(LONG* pVal) {                         \
    if (pVal == nullptr) return E_POINTER;                               \
    *pVal = r_.field;                                                    \
    return S_OK;                                                         \
  }                                                                      \
  HRESULT CHVRectangle::put_##Name(LONG v) { return Put("put_" #Name, &r_.field, v); }
HV_RECT_EDGE(Top, Top)
HV_RECT_EDGE(Bottom, Bottom)
HV_RECT_EDGE(Left, Left)
HV_RECT_EDGE(Right, Right)
#undef HV_RECT_EDGE

HRESULT CHVRectangle::get_Width(LONG* pVal) {
  // Worked out from the edges: Left 10 and Right 40 give 30. Setters do not compare edges, so Left
  // 40 and Right 10 give -30.
  if (pVal == nullptr) return E_POINTER;
  *pVal = r_.Right - r_.Left;
  return S_OK;
}

HRESULT CHVRectangle::get_Height(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = r_.Bottom - r_.Top;
  return S_OK;
}

HRESULT CHVRectangle::get_Dimensions(HVRectStruct* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = r_;
  return S_OK;
}

HRESULT CHVRectangle::put_Dimensions(HVRectStruct v) {
  TraceA("CHVRectangle::put_Dimensions");
  return GuardComMethod(IID_IHVRectangle, [&]() -> HRESULT {
    // All four edges pass before any is stored, so one bad edge keeps the old rectangle whole.
    CheckPut(locked_, {v.Left, v.Top, v.Right, v.Bottom});
    r_ = v;
    modified_ = true;
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVRectangle, CHVRectangle)

}  // namespace repoclient::content
