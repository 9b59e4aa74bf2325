/*
 * Runs a batch page through full-page recognition or upright rotation, and sets up the zone
 * process. Each FinalConstruct calls its framework base first and goes on only if that succeeds.
 * For recognition, Process counts the page, runs Recognise under Guard and then deletes the paths
 * still held in Leftovers. Recognise copies the property bag into one shared CTamsikWrapper, lets
 * it write temporary files and moves these over the page's files, clearing the Leftovers entries
 * of a file that must stay.
 */
#include "process_ex_classes.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "cks_process.h"
#include "host_state.h"
#include "location_converter.h"
#include "raster_calls.h"
#include "tamsik_wrapper.h"
#include "text_lines.h"
#include "trace.h"
#include "unique_names.h"
#include "winbase.h"

namespace glyphwest {
namespace {

// VARIANT_TRUE is -1, not 1. PrepareEngine reads such a value back through iVal, which shares its
// 16 bits with boolVal.
VARIANT Bool(bool b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// The full-page process over IKSProcessEx has an engine object of its own.
CTamsikWrapper& ExWrapper() {
  // Built on first use and then shared by all CKSOCRProcessEx objects, so settings of one object
  // stay in it until PrepareEngine overwrites them.
  static std::unique_ptr<CTamsikWrapper> wrapper;
  if (!wrapper) wrapper = std::make_unique<CTamsikWrapper>();
  return *wrapper;
}

// The path an item names, empty for no item.
template <class I>
std::wstring ItemPath(I* item) {
  // A failing GetPath counts as no path, so the caller falls back to a derived name instead of
  // failing the page.
  CComBSTR path;
  if (!item || FAILED(item->GetPath(&path)) || !path) return {};
  return std::wstring(path);
}

// Attaches the result file to the page: the page's item, or a new one.
template <class I>
void Attach(IKSBatchPage* page, CComPtr<I> item, const wchar_t* prog_id, const IID& iid,
            HRESULT (IKSBatchPage::*put)(I*), const std::wstring& path) {
  if (!item) {
    // Whatever code the creation fails with, the caller sees E_POINTER.
    if (FAILED(hv::common::CreateBatchObject(prog_id, iid, reinterpret_cast<void**>(&item))) || !item)
      hv::common::Check(E_POINTER);
    hv::common::Check((page->*put)(item));
  }
  hv::common::Check(item->SetPath(CComBSTR(path.c_str())));
}

}  // namespace

HRESULT CKSOCRProcessEx::FinalConstruct() {
  HRESULT hr = ProcessExImpl::FinalConstruct();
  if (FAILED(hr)) return hr;
  return hv::common::ProcessExGuard("CKSOCRProcessEx::FinalConstruct", [&] {
    // String 204 is also what GetLanguageString loads for language id 0 (204 + 0), so the default
    // compares equal to that engine language in Recognize.
    hv::common::Check(m_pPropertyBag->AddProperty(CComBSTR(L"Language"),
                                                  CComVariant(hv::common::LoadModuleString(204).c_str())));
    hv::common::Check(m_pPropertyBag->AddProperty(CComBSTR(L"CanDecolumnize"), Bool(true)));
    hv::common::Check(m_pPropertyBag->AddProperty(CComBSTR(L"DECOLUMNIZE"), Bool(true)));
    hv::common::Check(m_pPropertyBag->AddProperty(CComBSTR(L"AutoOrientation"), Bool(false)));
    hv::common::Check(m_pPropertyBag->AddProperty(CComBSTR(L"FastOcr"), Bool(false)));
    DefaultDelimiters(delimiters_);
    put_ProcessType(798);
    return S_OK;
  });
}

// Must run before each Recognize: the wrapper is shared, and the properties may have changed since
// the last page. A language that cannot be turned into a string becomes an empty name.
void CKSOCRProcessEx::PrepareEngine() {
  CTamsikWrapper& w = ExWrapper();
  CComVariant lang;
  m_pPropertyBag->GetProperty(CComBSTR(L"Language"), &lang);
  if (lang.vt != VT_BSTR) lang.ChangeType(VT_BSTR);
  w.language = lang.vt == VT_BSTR && lang.bstrVal ? lang.bstrVal : L"";
  auto flag = [&](const wchar_t* name) {
    CComVariant v;
    m_pPropertyBag->GetProperty(CComBSTR(name), &v);
    return v.iVal != 0;
  };
  w.columns = flag(L"DECOLUMNIZE");
  w.auto_orientation = flag(L"AutoOrientation");
  w.fast = flag(L"FastOcr");
  std::memcpy(w.delimiters, delimiters_, 256);
}

HRESULT CKSOCRProcessEx::Process(IKSBatchPage* Page, VARIANT_BOOL* Result) {
  TraceScope trace("KSOCRProcessEx.Process");
  TempFolderUse temp_files;  // the temporary folder lives while this runs
  if (!Result) return E_POINTER;
  *Result = VARIANT_TRUE;
  // The call that brings the counter to 101 ends the process before its page is read. Tiles count
  // too: ImageLoad adds one for each tile that does not start at the page's origin. _exit runs no
  // destructors, so ReleaseServer has to come first.
  if (++PageCounter() > 100) {
    ReleaseServer();
    _exit(1);
  }
  Leftovers left;
  auto cleanup = [&] {
    // Recognise empties the entry of a file that is to stay, so a path still present here is one
    // to remove.
    for (const std::wstring* p : {&left.converted, &left.temp_text, &left.temp_loc, &left.stale_text, &left.stale_loc})
      if (!p->empty()) DeleteFileW(p->c_str());
  };
  // An unexpected failure ends the host (the client starts a new one).
  bool unexpected = false;
  // The known exception types are rethrown for Guard to handle. Anything else is caught inside,
  // because the flag must be set for the host to be released after the cleanup.
  HRESULT hr = Guard("Process", [&]() -> HRESULT {
    try {
      return Recognise(Page, left);
    } catch (CKSException&) {
      throw;
    } catch (CKSException*) {
      throw;
    } catch (const _com_error&) {
      throw;
    } catch (...) {
      unexpected = true;
      return E_UNEXPECTED;
    }
  });
  // Runs after Guard has returned, so success and handled failures both pass through it, and
  // before temp_files goes out of scope.
  cleanup();
  if (unexpected) {
    ReleaseServer();
    return E_UNEXPECTED;
  }
  return hr;
}

HRESULT CKSOCRProcessEx::Recognise(IKSBatchPage* Page, Leftovers& left) {
  if (!Page) return E_POINTER;
  CComPtr<IKSBatchPage> page(Page);
  CComPtr<IKSBatchImage> image;
  hv::common::Check(page->GetImage(&image));
  if (!image) return S_OK;
  CComBSTR file;
  hv::common::Check(image->GetFileName(&file));
  std::wstring path = file ? static_cast<const wchar_t*>(file) : L"";
  PrepareEngine();
  std::wstring to_read = path;
  // A file of engine format 40 is read through a temporary copy in format 9. When the raster
  // engine is missing the format is -1, and the original file goes to the recogniser unchanged.
  if (RasterFileFormat(path) == 40) {
    left.converted = MakeUniqueFileName(L"TIF");
    if (!RasterConvert(path, left.converted, 9)) throw CKSException(401);
    to_read = left.converted;
  }
  CComPtr<IKSTextFile> text_item;
  CComPtr<IKSLocFile> loc_item;
  hv::common::Check(page->GetTextFile(&text_item));
  hv::common::Check(page->GetLocFile(&loc_item));
  std::wstring text = ItemPath(text_item.p), loc = ItemPath(loc_item.p);
  // A file an item names is this run's result or none: one of an earlier
  // run goes unless this run replaces it (the caller's cleanup).
  left.stale_text = text;
  left.stale_loc = loc;
  // Derived from the page's own image name, not from to_read, which may be the temporary copy.
  if (text.empty()) text = DeriveResultPath(path, L"txt");
  if (loc.empty()) loc = DeriveResultPath(path, L"loc");
  // Both results are written to new files first and moved over the
  // page's files only when recognised, so that the files are whole.
  left.temp_text = MakeUniqueFileName(L"txt");
  left.temp_loc = MakeUniqueFileName(L"loc");
  CTamsikWrapper& wrapper = ExWrapper();
  // A page the engine cannot recognise, or one without text (the engine
  // then writes no files), is no failure of the host: success, no text, and
  // no item names a file.
  if (!wrapper.Recognize(to_read, left.temp_text, left.temp_loc)) return S_OK;
  bool moved = !wrapper.write_failed;
  // Clearing temp and stale keeps the cleanup from deleting the file just placed, since an item's
  // old path and the target are the same. A result that was never written is passed over without
  // counting as a failure; after a failed move the remaining result is not moved either.
  auto place = [&](std::wstring& temp, std::wstring& stale, const std::wstring& target) {
    if (!moved || !FileExists(temp)) return;
    if (!MoveResultFile(temp, target)) {
      moved = false;
      return;
    }
    temp.clear();
    stale.clear();
  };
  place(left.temp_text, left.stale_text, text);
  place(left.temp_loc, left.stale_loc, loc);
  if (!moved) throw CKSException(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), L"The result files cannot be written.");
  if (FileExists(text))
    Attach<IKSTextFile>(page, text_item, L"KSObjects.KSTextFile", IID_IKSTextFile, &IKSBatchPage::PutTextFile, text);
  if (FileExists(loc))
    Attach<IKSLocFile>(page, loc_item, L"KSObjects.KSLocFile", IID_IKSLocFile, &IKSBatchPage::PutLocFile, loc);
  return S_OK;
}

HRESULT CKSGlyphturnEx::FinalConstruct() {
  HRESULT hr = ProcessExImpl::FinalConstruct();
  if (FAILED(hr)) return hr;
  put_ProcessType(702);
  return S_OK;
}

HRESULT CKSGlyphturnEx::Process(IKSBatchPage* Page, VARIANT_BOOL* Result) {
  TraceScope trace("KSGlyphturnEx.Process");
  return hv::common::ProcessExGuard("CKSGlyphturnEx::Process", [&]() -> HRESULT {
    // Both pointers are checked before the result is written through.
    if (!Page || !Result) hv::common::Check(E_POINTER);
    *Result = VARIANT_TRUE;
    CComPtr<IKSBatchPage> page(Page);
    rotator_.automatic = true;
    CComPtr<IKSBatchImage> image;
    hv::common::Check(page->GetImage(&image));
    // A page without an image is a success with nothing to rotate.
    if (!image) return S_OK;
    CComBSTR file;
    hv::common::Check(image->GetFileName(&file));
    rotator_.Rotate(file ? static_cast<const wchar_t*>(file) : L"");
    return S_OK;
  });
}

HRESULT CKSZoneProcessEx::FinalConstruct() {
  HRESULT hr = ZoneProcessExImpl::FinalConstruct();
  if (FAILED(hr)) return hr;
  // The class inherits IUnknown along several bases, so the cast names one of them. That pointer
  // is the outer unknown with which the free-threaded marshaler is aggregated.
  IUnknown* self = static_cast<IKSProcessEx*>(this);
  hr = CoCreateFreeThreadedMarshaler(self, &m_pInnerMarshaler);
  if (FAILED(hr)) return hr;
  m_pOwner = self;
  put_ProcessType(701);
  return S_OK;
}

// The aggregated marshaler is let go here, while the object around it still exists.
void CKSZoneProcessEx::FinalRelease() {
  m_pInnerMarshaler.Release();
  m_pOwner = nullptr;
}

// These entries put the classes into ATL's object map, from which the module registers and creates
// them.
OBJECT_ENTRY_AUTO(CLSID_KSOCRProcessEx, CKSOCRProcessEx)
OBJECT_ENTRY_AUTO(CLSID_KSGlyphturnEx, CKSGlyphturnEx)
OBJECT_ENTRY_AUTO(CLSID_KSZoneProcessEx, CKSZoneProcessEx)

}  // namespace glyphwest
