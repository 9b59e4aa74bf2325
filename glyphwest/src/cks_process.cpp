/*
 * Implements the COM object that holds a caller's OCR settings and recognises one page per call.
 * Named settings live in a property store, with the delimiter table beside it, and ProcessPage
 * copies them through PrepareEngine into one engine wrapper shared by the whole process. The
 * rotation is the exception, as put_Properties writes it straight to that wrapper. Text is
 * recognised into a temporary file and then moved to the path the page names or one derived from
 * the image. Helpers report failure by throwing, and the public methods turn those exceptions into
 * HRESULTs before they reach COM.
 */
#include "cks_process.h"

#include <cstdlib>
#include <functional>
#include <cstring>
#include <ctime>
#include <memory>

#include "host_state.h"
#include "hvcommon/ks_exception.h"
#include "raster_calls.h"
#include "tamsik_wrapper.h"
#include "text_lines.h"
#include "trace.h"
#include "unique_names.h"
#include "variant_vector.h"
#include "winbase.h"
#include "winresource.h"

namespace glyphwest {
namespace {

// Carries a failed HRESULT up to the method's own handler: get_Properties returns it unchanged,
// while ProcessPage uses it only to look up the message text.
struct ComFailure {
  HRESULT hr;
};

// Inserts are ignored because no arguments are passed for placeholders such as %1. A code the
// system has no text for gives an empty string.
std::wstring SystemText(HRESULT hr) {
  wchar_t buf[400] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(hr), 0, buf, 400, nullptr);
  return n ? std::wstring(buf, n) : std::wstring();
}

VARIANT Bool(bool b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// A value of another type is converted, so the number 1 counts as true, and one that cannot be
// converted counts as false.
bool BoolOf(const ProcessPropertyStore& store, const wchar_t* name) {
  CComVariant v;
  store.Get(name, &v);
  if (v.vt == VT_BOOL) return v.boolVal != VARIANT_FALSE;
  CComVariant b;
  return SUCCEEDED(VariantChangeType(&b, &v, 0, VT_BOOL)) && b.boolVal != VARIANT_FALSE;
}

// The path a page-data item names: a string, or a page object's file name;
// an item of any other value (an empty one too) names the empty path.
// False when the page does not hold the item.
bool ItemPath(IKSPage* page, const wchar_t* item, std::wstring* path) {
  CComBSTR name(item);
  CComVariant v;
  if (FAILED(page->get_Data(name, &v))) return false;
  path->clear();
  if (v.vt == VT_BSTR) {
    if (v.bstrVal) *path = v.bstrVal;
  } else if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal) {
    // Reading punkVal serves both types, since an IDispatch pointer shares the union and is also
    // an IUnknown.
    CComPtr<IKSPage> other;
    if (SUCCEEDED(v.punkVal->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&other))) && other) {
      CComBSTR file;
      if (SUCCEEDED(other->get_FileName(&file)) && file) *path = static_cast<const wchar_t*>(file);
    }
  }
  return true;
}

// CREATE_NEW never truncates a file that is already there, so this can run after a real result has
// been written.
void MakeBlank(const std::wstring& path) {
  if (path.empty() || FileExists(path)) return;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// The type and pointer are set only once the array exists, so a failed allocation leaves the
// output as it was.
void SafeArrayOfVariants(VARIANT* out, size_t n, const std::function<void(VARIANT&, size_t)>& fill) {
  SAFEARRAY* sa = VariantVector(n, fill);
  if (!sa) throw ComFailure{E_OUTOFMEMORY};
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = sa;
}

}  // namespace

// Created on first use and kept for the life of the process, so whatever one object or page sets
// on it stays until it is overwritten.
CTamsikWrapper& Wrapper() {
  static std::unique_ptr<CTamsikWrapper> wrapper;
  if (!wrapper) wrapper = std::make_unique<CTamsikWrapper>();
  return *wrapper;
}

// Gives up every lock on the module, not just one, so that objects still held by clients no longer
// count as a reason to keep the host running.
void ReleaseServer() {
  TraceScope trace("glyphwest.ReleaseServer");
  PageCounter() = 0;
  while (_pAtlModule->Unlock() > 0) {
  }
}

// For "scans/a.tif" and "txt" the first choice is "scans/a.txt". If that file exists, temporary
// names from the same folder are tried with their extension replaced.
std::wstring DeriveResultPath(const std::wstring& image, const std::wstring& ext) {
  size_t slash = image.find_last_of(L"/\\");
  std::wstring folder = slash == std::wstring::npos ? L"." : image.substr(0, slash);
  auto replace_ext = [&](const std::wstring& p) {
    size_t dot = p.rfind(L'.');
    return dot == std::wstring::npos ? p : p.substr(0, dot + 1) + ext;
  };
  std::wstring candidate = replace_ext(image);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  while (FileExists(candidate)) {
    // A nonzero number makes GetTempFileNameW only compose a name without creating the file, and
    // "| 1u" guarantees that it is nonzero.
    wchar_t temp[MAX_PATH + 1] = {};
    if (!GetTempFileNameW(folder.c_str(), ext.c_str(), static_cast<UINT>(std::rand()) | 1u, temp)) break;
    candidate = replace_ext(temp);
  }
  return candidate;
}

// Only a CKSException makes creation fail; after another exception the object is still handed out
// with the settings inserted so far.
HRESULT CCKSProcess::FinalConstruct() {
  TraceScope trace("CKSProcess.FinalConstruct");
  try {
    properties_.Insert(L"CanDecolumnize", Bool(true));
    properties_.Insert(L"DECOLUMNIZE", Bool(true));
    properties_.Insert(L"AutoOrientation", Bool(false));
    properties_.Insert(L"FastOcr", Bool(false));
    DefaultDelimiters(delimiters_);
    properties_.Insert(L"Language", CComVariant(hv::common::LoadModuleString(204).c_str()));
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (...) {
  }
  return S_OK;
}

HRESULT CCKSProcess::Load(IStream* stream) {
  try {
    properties_.Load(stream);
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

// Only the property store goes into the stream, so the delimiter table and the rotation are not
// saved with the object.
HRESULT CCKSProcess::Save(IStream* stream, BOOL) {
  try {
    properties_.Save(stream);
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CCKSProcess::SupportsDialog(LONG, VARIANT_BOOL* Supported) {
  if (Supported) *Supported = VARIANT_FALSE;
  return S_OK;
}

// Runs for each page because the wrapper is shared and may still hold another object's settings. A
// language that cannot become a string is passed as empty.
void CCKSProcess::PrepareEngine() {
  TraceScope trace("CKSProcess.PrepareEngine");
  CTamsikWrapper& w = Wrapper();
  CComVariant lang;
  properties_.Get(L"Language", &lang);
  if (lang.vt != VT_BSTR) lang.ChangeType(VT_BSTR);
  w.language = lang.vt == VT_BSTR && lang.bstrVal ? lang.bstrVal : L"";
  w.columns = BoolOf(properties_, L"DECOLUMNIZE");
  w.auto_orientation = BoolOf(properties_, L"AutoOrientation");
  w.fast = BoolOf(properties_, L"FastOcr");
  std::memcpy(w.delimiters, delimiters_, 256);
}

HRESULT CCKSProcess::get_Properties(BSTR Name, VARIANT* pVal) {
  TraceScope trace("CKSProcess.get_Properties");
  if (!pVal) return E_POINTER;
  try {
    std::wstring name = ProcessPropertyStore::Key(Name ? Name : L"");
    if (name == L"DELIMITERLIST") {
      SafeArrayOfVariants(pVal, 256, [&](VARIANT& v, size_t i) {
        v.vt = VT_UI1;
        v.bVal = delimiters_[i];
      });
      return S_OK;
    }
    if (name == L"LANGUAGESSUPPORTED") {
      std::vector<std::wstring> names = Wrapper().GetAvailableLanguages();
      SafeArrayOfVariants(pVal, names.size(), [&](VARIANT& v, size_t i) {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(names[i].c_str());
      });
      return S_OK;
    }
    properties_.Get(name, pVal);
    return S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const ComFailure& f) {
    return f.hr;
  }
}

// INITONCE is accepted and ignored. LANGUAGESSUPPORTED is checked element by element like the
// delimiter list, but nothing of it is kept.
HRESULT CCKSProcess::put_Properties(BSTR Name, VARIANT newVal) {
  TraceScope trace("CKSProcess.put_Properties");
  try {
    std::wstring name = ProcessPropertyStore::Key(Name ? Name : L"");
    if (name == L"INITONCE") return S_OK;
    if (name == L"DELIMITERLIST" || name == L"LANGUAGESSUPPORTED") {
      bool delimiters = name == L"DELIMITERLIST";
      SAFEARRAY* sa = nullptr;
      if (newVal.vt == (VT_ARRAY | VT_VARIANT))
        sa = newVal.parray;
      else if (newVal.vt == (VT_BYREF | VT_ARRAY | VT_VARIANT) && newVal.pparray)
        sa = *newVal.pparray;
      if (!sa) throw CKSException(202);
      // These starting bounds make the loop run zero times if the real ones cannot be read.
      LONG lb = 0, ub = -1;
      SafeArrayGetLBound(sa, 1, &lb);
      SafeArrayGetUBound(sa, 1, &ub);
      for (LONG i = lb; i <= ub; ++i) {
        CComVariant e;
        if (FAILED(SafeArrayGetElement(sa, &i, &e))) throw CKSException(delimiters ? 202 : 203);
        CComVariant c;
        if (FAILED(VariantChangeType(&c, &e, 0, delimiters ? VT_UI1 : VT_BSTR)))
          throw CKSException(delimiters ? 202 : 203);
        // The array's own index picks the entry, so an array with bounds 1 to 3 changes entries 1,
        // 2 and 3 only. An upper bound of 256 or more changes nothing, and entries stored before a
        // bad element stay changed.
        if (delimiters && ub < 256 && i >= 0) delimiters_[i] = c.bVal;
      }
      return S_OK;
    }
    if (name == L"ORIENTATION") {
      CComVariant v;
      VariantCopyInd(&v, &newVal);
      // Four-byte values are cut to their low 16 bits, so 65537 counts as 1; other types are read
      // through iVal.
      int code = (v.vt == VT_I4 || v.vt == VT_UI4 || v.vt == VT_INT) ? static_cast<int16_t>(v.lVal & 0xFFFF)
                                                                     : static_cast<int16_t>(v.iVal);
      Wrapper().rotation = static_cast<int16_t>(code == 1 ? 270 : code == 2 ? 180 : code == 3 ? 90 : 0);
      return S_OK;
    }
    properties_.Set(name, newVal);
    return S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  }
}

HRESULT CCKSProcess::ProcessPage(IDispatch* Page) {
  TraceScope trace("CKSProcess.ProcessPage");
  TempFolderUse temp_files;  // the temporary folder lives while this runs
  // The count rises before the test, so 100 calls pass and the 101st is refused before its page is
  // looked at. Electronic pages count too.
  if (++PageCounter() > 100) {
    ReleaseServer();
    return E_FAIL;
  }
  std::wstring converted, text, loc, temp_text, temp_loc;
  // Captures the paths by reference, so it acts on whatever has been filled in when it runs. It
  // also leaves an empty file at each named result path that has none.
  auto cleanup = [&] {
    for (const std::wstring* p : {&converted, &temp_text, &temp_loc})
      if (!p->empty()) DeleteFileW(p->c_str());
    MakeBlank(text);
    MakeBlank(loc);
  };
  try {
    CComPtr<IKSPage> page;
    HRESULT hr = Page ? Page->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page)) : E_NOINTERFACE;
    // A missing interface is let through here and becomes E_POINTER on the next line, the same
    // outcome as a null Page.
    if (FAILED(hr) && hr != E_NOINTERFACE) throw ComFailure{hr};
    if (!page) throw ComFailure{E_POINTER};
    CComBSTR type;
    if (FAILED(hr = page->get_PageType(&type))) throw ComFailure{hr};
    if (type && std::wcscmp(type, L"ELECTRONIC") == 0) return S_OK;
    CComBSTR file;
    if (FAILED(hr = page->get_FileName(&file))) throw ComFailure{hr};
    std::wstring image = file ? static_cast<const wchar_t*>(file) : L"";
    PrepareEngine();
    std::wstring to_read = image;
    // Only the engine reads the converted copy; result paths are still derived from the original
    // image.
    if (RasterFileFormat(image) == 40) {
      converted = MakeUniqueFileName(L"TIF");
      if (!RasterConvert(image, converted, 9)) throw CKSException(401);
      to_read = converted;
    }
    // An old result is deleted first, so a failed run cannot leave it behind looking like this
    // page's text.
    if (ItemPath(page, L"TEXT", &text)) {
      if (!text.empty()) DeleteFileW(text.c_str());
    } else {
      text = DeriveResultPath(image, L"txt");
    }
    if (ItemPath(page, L"LOCFILE", &loc)) {
      if (!loc.empty()) DeleteFileW(loc.c_str());
    } else {
      loc = DeriveResultPath(image, L"loc");
    }
    temp_text = MakeUniqueFileName(L"txt");
    // An item naming the empty path asks for no such file: the engine's
    // records go to a temporary file (it would put them beside the image).
    if (loc.empty()) temp_loc = MakeUniqueFileName(L"loc");
    CTamsikWrapper& wrapper = Wrapper();
    // When this returns false the call still ends in S_OK, with empty files at the named result
    // paths that have none.
    bool recognised = wrapper.Recognize(to_read, temp_text, loc.empty() ? temp_loc : loc);
    bool lost = recognised && wrapper.write_failed;
    if (recognised && FileExists(temp_text)) {
      if (text.empty() || !MoveResultFile(temp_text, text)) lost = !text.empty();
    }
    cleanup();
    // The handler below runs cleanup a second time, which does no harm: the temporary files are
    // already gone and existing results are left alone.
    if (lost) throw CKSException(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), L"The result files cannot be written.");
    return S_OK;
  } catch (const ComFailure& f) {
    cleanup();
    // The caller receives the code of message 4001 rather than the original HRESULT, which
    // survives only as its system text.
    return CKSException(KSCodeOfId(4001), SystemText(f.hr)).ReportError(IID_IKSProcess);
  } catch (CKSException& e) {
    cleanup();
    return e.ReportError(IID_IKSProcess);
  } catch (...) {
    cleanup();
    ReleaseServer();
    return E_UNEXPECTED;
  }
}

OBJECT_ENTRY_AUTO(CLSID_CKSProcess, CCKSProcess)

}  // namespace glyphwest
