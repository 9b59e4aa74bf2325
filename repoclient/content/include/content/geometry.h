// CHVPoint and CHVRectangle: the geometry values of the annotation and
// word model.  A caller changes a point or rectangle through its setters;
// the object records no property change itself but keeps a modified flag
// that its owner reads and clears when it collects its changes, and a
// locked flag that the owner sets (for good) when the current user may not
// change the annotation.  Setters refuse with 0x80040452 while locked and
// with E_INVALIDARG for a negative coordinate, changing nothing then.
//
// The records HVPointStruct and HVRectStruct travel through IDispatch as
// VT_RECORD values with the record information of the type library.
// "repoclient.Rectangle" is creatable (and aggregatable); points are made
// only by their owners.
//
// Thread safety: registered "Both" with interlocked reference counts; the
// flags are plain (a caller must not change geometry on one thread while
// the owner collects changes on another).
#pragma once

#include "atlcom.h"
#include "content/resource_ids.h"
#include "wire/prop_val.h"
#include "repoclient.h"

namespace repoclient::content {

class CHVPoint : public CComObjectRootEx<CComMultiThreadModel>,
                 public IDispatchImpl<IHVPoint>,
                 public ISupportErrorInfoImpl<&IID_IHVPoint> {
 public:
  BEGIN_COM_MAP(CHVPoint)
    COM_INTERFACE_ENTRY(IHVPoint)
    COM_INTERFACE_ENTRY2(IDispatch, IHVPoint)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVPoint();
  ~CHVPoint();

  // A new point holding one reference for the caller.
  static CComObject<CHVPoint>* Create(LONG x, LONG y);

  HRESULT get_x(LONG* pVal) override;
  HRESULT put_x(LONG newVal) override;
  HRESULT get_y(LONG* pVal) override;
  HRESULT put_y(LONG newVal) override;
  HRESULT get_Coordinates(HVPointStruct* pVal) override;
  HRESULT put_Coordinates(HVPointStruct newVal) override;

  // ---- for the owner ----
  bool TakeModified() {
    bool was = modified_;
    modified_ = false;
    return was;
  }
  void Lock() { locked_ = true; }
  bool locked() const { return locked_; }
  HVPointStruct value() const { return {x_, y_}; }
  void SetDirect(const HVPointStruct& p) {
    x_ = p.x;
    y_ = p.y;
  }

 private:
  HRESULT Put(const char* name, const LONG* x, const LONG* y);

  LONG x_ = 0, y_ = 0;
  bool modified_ = false, locked_ = false;
};

class CHVRectangle : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVRectangle, &CLSID_HVRectangle>,
                     public IDispatchImpl<IHVRectangle>,
                     public ISupportErrorInfoImpl<&IID_IHVRectangle> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECTANGLE)

  BEGIN_COM_MAP(CHVRectangle)
    COM_INTERFACE_ENTRY(IHVRectangle)
    COM_INTERFACE_ENTRY2(IDispatch, IHVRectangle)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRectangle();

  // A new rectangle holding one reference for the caller.
  static CComObject<CHVRectangle>* Create(const HVRectStruct& r);

  HRESULT get_Top(LONG* pVal) override;
  HRESULT put_Top(LONG newVal) override;
  HRESULT get_Bottom(LONG* pVal) override;
  HRESULT put_Bottom(LONG newVal) override;
  HRESULT get_Left(LONG* pVal) override;
  HRESULT put_Left(LONG newVal) override;
  HRESULT get_Right(LONG* pVal) override;
  HRESULT put_Right(LONG newVal) override;
  HRESULT get_Width(LONG* pVal) override;
  HRESULT get_Height(LONG* pVal) override;
  HRESULT get_Dimensions(HVRectStruct* pVal) override;
  HRESULT put_Dimensions(HVRectStruct newVal) override;

  // ---- for the owner ----
  bool TakeModified() {
    bool was = modified_;
    modified_ = false;
    return was;
  }
  void Lock() { locked_ = true; }
  bool locked() const { return locked_; }
  HVRectStruct value() const { return r_; }
  void SetDirect(const HVRectStruct& r) { r_ = r; }

 private:
  HRESULT Put(const char* name, LONG* edge, LONG value);

  HVRectStruct r_{0, 0, 0, 0};
  bool modified_ = false, locked_ = false;
};

// "HV:pt" with the properties "HV:x" and "HV:y" (32-bit integers).
PropVal BuildPointElement(const HVPointStruct& p);
// "HV:r" with "HV:x1" = Left, "HV:y1" = Top, "HV:x2" = Right, "HV:y2" =
// Bottom (32-bit integers, in that order).
PropVal BuildRectElement(const HVRectStruct& r);

}  // namespace repoclient::content
