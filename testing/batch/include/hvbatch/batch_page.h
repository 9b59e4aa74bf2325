// The batch page and image a caller of IKSProcessEx::Process hands in,
// as tests and benchmarks make them in their own process: an image that
// names a file (or none), the page's text and word-location items, and a
// page number (or a page that cannot tell it).
//
//   CComPtr<IKSBatchPage> page = hv::batch::MakeBatchPage(L"/tmp/p1.tif", 1);
//   process->Process(page, &result);      // across processes as well
//
// Thread safety: each object locks itself.
#pragma once

#include <string>

#include "atlbase.h"
#include "atlcom.h"
#include "ksinterfaces80.h"

namespace hv::batch {

class CBatchImage : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IKSBatchImage> {
 public:
  BEGIN_COM_MAP(CBatchImage)
    COM_INTERFACE_ENTRY(IKSBatchImage)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT GetFileName(BSTR* Path) override {
    if (!Path) return E_POINTER;
    CComObjectLockT<CBatchImage> lock(this);
    *Path = SysAllocString(path.c_str());
    return S_OK;
  }
  HRESULT PutFlag(VARIANT_BOOL Value) override {
    CComObjectLockT<CBatchImage> lock(this);
    flag = Value != VARIANT_FALSE;
    return S_OK;
  }

  std::wstring path;
  bool flag = false;
};

class CBatchPage : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IKSBatchPage> {
 public:
  BEGIN_COM_MAP(CBatchPage)
    COM_INTERFACE_ENTRY(IKSBatchPage)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT GetImage(IKSBatchImage** Image) override { return Out(image, Image); }
  HRESULT GetTextFile(IKSTextFile** Item) override { return Out(text, Item); }
  HRESULT PutTextFile(IKSTextFile* Item) override {
    CComObjectLockT<CBatchPage> lock(this);
    text = Item;
    return S_OK;
  }
  HRESULT GetLocFile(IKSLocFile** Item) override { return Out(loc, Item); }
  HRESULT PutLocFile(IKSLocFile* Item) override {
    CComObjectLockT<CBatchPage> lock(this);
    loc = Item;
    return S_OK;
  }
  HRESULT GetPageNumber(LONG* Page) override {
    if (!Page) return E_POINTER;
    *Page = number;
    return number > 0 ? S_OK : E_FAIL;
  }

  CComPtr<IKSBatchImage> image;
  CComPtr<IKSTextFile> text;
  CComPtr<IKSLocFile> loc;
  LONG number = 1;  // 0 or less: the page cannot tell its number

 private:
  template <class I>
  HRESULT Out(const CComPtr<I>& held, I** out) {
    if (!out) return E_POINTER;
    CComObjectLockT<CBatchPage> lock(this);
    *out = held;
    if (*out) (*out)->AddRef();
    return S_OK;
  }
};

// A page with an image naming `path` (no image for an empty path).
inline CComPtr<CComObject<CBatchPage>> MakeBatchPage(const std::wstring& path, LONG number = 1) {
  CComObject<CBatchPage>* page = nullptr;
  CComObject<CBatchPage>::CreateInstance(&page);
  CComPtr<CComObject<CBatchPage>> hold(page);
  page->number = number;
  if (!path.empty()) {
    CComObject<CBatchImage>* image = nullptr;
    CComObject<CBatchImage>::CreateInstance(&image);
    image->path = path;
    page->image = image;
  }
  return hold;
}

}  // namespace hv::batch
