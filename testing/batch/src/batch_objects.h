// Scripted stand-ins of the batch product's utility objects that the
// processes over IKSProcessEx use: the markup object, property bag, page
// range, zone manager and the text and word-location page items.  They
// do what the processes rely on and nothing more; their XML form is this
// module's own:
//
//   <Process Name=".." ProgID="..">
//     <PageRange Range="1-3,5"/>
//     <PropertyBag><Property Name="Language" Type="8" Value="English"/>..</PropertyBag>
//     <ZoneManager><Zone Name="a" Left="1" Top="2" Width="3" Height="4"/>..</ZoneManager>
//   </Process>
//
// Named values are attributes.  Text handed to SetDocument is outside
// input: a document type declaration, entity declarations, processing
// beyond the predefined entities, more than 64 levels or more than 16 MiB
// are refused (E_INVALIDARG) and the document stays as it was.
//
// Thread safety: each object locks itself (free threaded).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "atlbase.h"
#include "atlcom.h"
#include "ksinterfaces80.h"

#define IDR_KSXMLMARKUP 101
#define IDR_KSPROPERTYBAG 102
#define IDR_KSPAGERANGE 103
#define IDR_KSZONEMANAGER 104
#define IDR_KSTEXTFILE 105
#define IDR_KSLOCFILE 106

namespace hv::batch {

inline constexpr CLSID CLSID_KSXMLMarkup = ::hv::GuidLiteral("f1722daf-3976-40f8-9e93-9a711dad0704");
inline constexpr CLSID CLSID_KSPropertyBag = ::hv::GuidLiteral("80c53f30-0cc9-4914-a736-1189a1f9f800");
inline constexpr CLSID CLSID_KSPageRange = ::hv::GuidLiteral("3ab5f07d-5337-4b63-88f6-11927413e7e9");
inline constexpr CLSID CLSID_KSZoneManager = ::hv::GuidLiteral("46d8f772-a3c0-4ce2-b4ac-d78922216397");
inline constexpr CLSID CLSID_KSTextFile = ::hv::GuidLiteral("6a2f7e0b-5c1d-4d0e-9a51-0b8f1c2d3e41");
inline constexpr CLSID CLSID_KSLocFile = ::hv::GuidLiteral("7b3a8f1c-6d2e-4e1f-8b62-1c9a2d3e4f52");

// Upper bounds for what a loaded document may hold.
inline constexpr size_t kMaxDocumentChars = 16u << 20;
inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxItems = 100000;

class CKSXMLMarkup : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CKSXMLMarkup, &CLSID_KSXMLMarkup>,
                     public IDispatchImpl<IKSXMLMarkup> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSXMLMARKUP)
  BEGIN_COM_MAP(CKSXMLMarkup)
    COM_INTERFACE_ENTRY(IKSXMLMarkup)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT GetDocument(BSTR* Text) override;
  HRESULT SetDocument(BSTR Text) override;
  HRESULT OpenElement(BSTR Name, BSTR Text) override;
  HRESULT AddValue(BSTR Name, BSTR Value) override;
  HRESULT CloseElement() override;
  HRESULT GetValue(BSTR Name, BSTR* Value) override;
  HRESULT GetElementName(BSTR* Name) override;
  HRESULT ReadNext(VARIANT_BOOL* More) override;
  HRESULT GetDepth(LONG* Depth) override;
  HRESULT IsElementStart(VARIANT_BOOL* Start) override;

  struct Element {
    std::wstring name, text;
    std::vector<std::pair<std::wstring, std::wstring>> values;
    std::vector<std::unique_ptr<Element>> children;
  };

 private:
  struct Node {
    const Element* element;
    bool start;
    LONG depth;
  };
  void Flatten();
  const Node* Current();

  std::vector<std::unique_ptr<Element>> roots_;
  std::vector<Element*> open_;
  std::vector<Node> nodes_;
  size_t pos_ = 0;
  bool stale_ = true;
};

class CKSPropertyBag : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CKSPropertyBag, &CLSID_KSPropertyBag>,
                       public IDispatchImpl<IKSPropertyBag> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSPROPERTYBAG)
  BEGIN_COM_MAP(CKSPropertyBag)
    COM_INTERFACE_ENTRY(IKSPropertyBag)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT LoadProperties(IKSXMLMarkup* Markup) override;
  HRESULT SaveProperties(IKSXMLMarkup* Markup) override;
  HRESULT GetProperty(BSTR Name, VARIANT* Value) override;
  HRESULT SetProperty(BSTR Name, VARIANT Value) override;
  HRESULT GetPropertyNames(VARIANT* Names) override;
  HRESULT AddProperty(BSTR Name, VARIANT Value) override;

 private:
  std::vector<std::pair<std::wstring, CComVariant>>::iterator Find(const wchar_t* name);
  std::vector<std::pair<std::wstring, CComVariant>> values_;
};

class CKSPageRange : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CKSPageRange, &CLSID_KSPageRange>,
                     public IDispatchImpl<IKSPageRange> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSPAGERANGE)
  BEGIN_COM_MAP(CKSPageRange)
    COM_INTERFACE_ENTRY(IKSPageRange)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT LoadProperties(IKSXMLMarkup* Markup) override;
  HRESULT SaveProperties(IKSXMLMarkup* Markup) override;
  HRESULT GetRange(BSTR* Text) override;
  HRESULT SetRange(BSTR Text) override;
  HRESULT Contains(LONG Page, VARIANT_BOOL* Inside) override;

  // Ranges "n", "n-m" and "n-" joined by commas (blanks allowed around
  // them); pages from 1.  False for any other text.
  static bool Parse(const std::wstring& text, std::vector<std::pair<LONG, LONG>>* out);

 private:
  std::wstring text_;
  std::vector<std::pair<LONG, LONG>> ranges_;
};

class CKSZoneManager : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CKSZoneManager, &CLSID_KSZoneManager>,
                       public IDispatchImpl<IKSZoneManager> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSZONEMANAGER)
  BEGIN_COM_MAP(CKSZoneManager)
    COM_INTERFACE_ENTRY(IKSZoneManager)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT LoadProperties(IKSXMLMarkup* Markup) override;
  HRESULT SaveProperties(IKSXMLMarkup* Markup) override;
  HRESULT AddZone(BSTR Name, LONG Left, LONG Top, LONG Width, LONG Height) override;
  HRESULT GetZoneList(BSTR* List) override;

 private:
  struct Zone {
    std::wstring name;
    LONG left, top, width, height;
  };
  std::vector<Zone> zones_;
};

template <class I, const CLSID* pclsid, UINT rid>
class CKSPathItem : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CKSPathItem<I, pclsid, rid>, pclsid>,
                    public IDispatchImpl<I> {
 public:
  DECLARE_REGISTRY_RESOURCEID(rid)
  BEGIN_COM_MAP(CKSPathItem)
    COM_INTERFACE_ENTRY(I)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT GetPath(BSTR* Path) override {
    if (!Path) return E_POINTER;
    CComObjectLockT<CKSPathItem> lock(this);
    *Path = SysAllocString(path_.c_str());
    return *Path ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT SetPath(BSTR Path) override {
    CComObjectLockT<CKSPathItem> lock(this);
    path_ = Path ? Path : L"";
    return S_OK;
  }

 private:
  std::wstring path_;
};
using CKSTextFile = CKSPathItem<IKSTextFile, &CLSID_KSTextFile, IDR_KSTEXTFILE>;
using CKSLocFile = CKSPathItem<IKSLocFile, &CLSID_KSLocFile, IDR_KSLOCFILE>;

// Helpers of the element readers: the element at the markup's position
// must be `name`; the node count read below it is bounded.
HRESULT ExpectElement(IKSXMLMarkup* markup, const wchar_t* name, LONG* depth);
// The next start of a child element named `child` below `depth`, false at
// the end of the element.
HRESULT NextChild(IKSXMLMarkup* markup, LONG depth, const wchar_t* child, bool* found);
HRESULT Value(IKSXMLMarkup* markup, const wchar_t* name, std::wstring* out);
HRESULT Put(IKSXMLMarkup* markup, const wchar_t* name, const std::wstring& value);
bool ParseLong(const std::wstring& text, LONG* out);

}  // namespace hv::batch
