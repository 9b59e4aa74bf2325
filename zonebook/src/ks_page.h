// KSPage: one page carried between the document processor, the OCR client
// and the OCR hosts: its image file, page type, named data items, names,
// document, image parameters, and its image in memory with the mutex that
// cooperating processes serialise their work on the image file with.
//
// Thread safety: one re-entrant lock serialises every IKSPage method and
// the image operations; a "LOCK" waits for the image-file mutex without
// holding it.  The stream methods take no lock (the caller keeps other
// calls away while the page is saved or loaded).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object_frame.h"

namespace zonebook {

// Runs a page method under the library's error convention: an error
// object is reported against IKSPage, a COM error answers its code,
// anything else E_FAIL.
template <class F>
HRESULT PageGuarded(F&& body) {
  try {
    return body();
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSPage);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_FAIL;
  }
}

class CKSPage : public ObjectFrame<CKSPage, IKSPage, &CLSID_KSPage> {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)

  HRESULT get_DIB(LONG* pVal) override;
  HRESULT get_FileName(BSTR* pVal) override;
  HRESULT put_FileName(BSTR newVal) override;
  HRESULT get_PageType(BSTR* pVal) override;
  HRESULT put_PageType(BSTR newVal) override;
  HRESULT get_PageNumber(LONG* pVal) override;
  HRESULT get_Data(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Data(BSTR Name, VARIANT newVal) override;
  HRESULT LoadImage() override;
  HRESULT SaveImage() override;
  HRESULT AddName(BSTR Name) override;
  HRESULT HasName(BSTR Name, VARIANT_BOOL* pVal) override;
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT put_Document(IDispatch* newVal) override;

  // The page's own image operations.
  virtual HRESULT LockImageFile();
  virtual HRESULT UnlockImageFile();
  virtual HRESULT DeleteBitmap();
  // Copies the packed DIB at `dib` (of at most `available` bytes) as the
  // page's bitmap.
  virtual HRESULT SetBitmap(const void* dib, size_t available);
  virtual HRESULT ReloadBitmap();

  HRESULT LoadForm(hv::common::StreamReader& r);
  HRESULT SaveForm(hv::common::StreamWriter& w);
  void ReleaseContents();

  static HRESULT Make(IKSPage** out);

 private:
  struct ImageMutex;

  HRESULT LoadImageLocked();
  HRESULT SetBitmapFromValue(const VARIANT& value);
  HRESULT CreateImageFileMutex();
  HRESULT SetItem(BSTR name, const VARIANT& value);
  void FreeBitmap();

  std::recursive_mutex lock_;
  BSTR page_type_ = nullptr;
  BSTR file_name_ = nullptr;
  std::vector<IKSData*> items_;
  std::vector<CComBSTR> names_;  // upper-cased by AddName, as stored by a load
  IDispatch* document_ = nullptr;  // weak: the document clears it

  // image state
  bool loaded_ = false;
  LONG format_ = -1;
  int engine_image_ = -1;
  void* bitmap_ = nullptr;  // malloc'd packed DIB
  size_t bitmap_size_ = 0;
  uint32_t bitmap_token_ = 0;
  std::shared_ptr<ImageMutex> mutex_;
  std::wstring mutex_name_;

  // image parameters, stored and answered only
  bool alignment_set_ = false;
  LONG x_shift_ = 0, y_shift_ = 0;
  double x_scale_ = 0, y_scale_ = 0, rotate_ = 0;
};

}  // namespace zonebook
