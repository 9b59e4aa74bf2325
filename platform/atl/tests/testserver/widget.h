// CWidget: the test server's class.
#pragma once

#include <atomic>
#include <vector>

#include "atlcom.h"
#include "testserver.h"

#define IDR_WIDGET 101

// Both IDispatchImpl bases bring in an IDispatch, so a plain map entry for it would be ambiguous.
// The map's two-part entry settles it: late-bound callers reach the members of IWidget, and those
// of IWidgetInfo need a query for that interface.
class CWidget : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CWidget, &CLSID_Widget>,
                public IDispatchImpl<IWidget, &IID_IWidget, &LIBID_WidgetLib, 1, 0>,
                public IDispatchImpl<IWidgetInfo>,
                public ISupportErrorInfoImpl<&IID_IWidget> {
 public:
  // The number must match the resource that holds the class's registry script.
  DECLARE_REGISTRY_RESOURCEID(IDR_WIDGET)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CWidget)
    COM_INTERFACE_ENTRY(IWidget)
    COM_INTERFACE_ENTRY(IWidgetInfo)
    COM_INTERFACE_ENTRY2(IDispatch, IWidget)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // IWidget
  HRESULT Add(LONG a, LONG b, LONG* sum) override;
  HRESULT get_Name(BSTR* value) override;
  HRESULT Describe(BSTR prefix, VARIANT suffix, LONG times, BSTR* text) override;
  HRESULT put_Name(BSTR value) override;
  HRESULT Split(BSTR text, BSTR* head, LONG* parts) override;
  HRESULT Fail(BSTR why) override;
  HRESULT get_Item(LONG index, VARIANT* value) override;
  HRESULT get_Count(LONG* count) override;
  HRESULT get__NewEnum(IUnknown** enumerator) override;
  // IWidgetInfo
  HRESULT get_Version(LONG* version) override;
  HRESULT get_LiveObjects(LONG* count) override;

  // Shared by all instances and atomic, since under the multithreaded model objects may be created
  // and released on several threads at once.
  static std::atomic<LONG> live;

 private:
  CComBSTR name_;
  // Stored from 0 but numbered from 1 by get_Item.
  std::vector<CComVariant> items_;
};
