/*
 * Has an external OCR server recognise pages and writes the text and word positions it returns
 * into the page objects. EnsureEngine creates the server object on first need and hands it the
 * stored language and column setting; members that use the engine call it first. OCRMarkedPages
 * collects the marked pages, OcrPages exports each image to a private temporary folder, and
 * OcrPage processes that file and replaces the page's words. Settings are stored only after the
 * engine has accepted them.
 */
#include "ocr_engine.h"

#include <cstring>

#include "combaseapi_activation.h"
#include "errors.h"
#include "hvfile/file_path.h"
#include "import_values.h"
#include "log.h"
#include "ole2.h"
#include "page_pipeline.h"
#include "page_text_writer.h"
#include "settings.h"
#include "winnls.h"

// POSIX after the platform headers: <fcntl.h> defines names (LOCK_WRITE)
// that the platform's headers declare as enumerators.
#include <fcntl.h>
#include <unistd.h>

namespace pagemill {

namespace {

const ReportingClass kOcrEngine{&IID_IOCREngine, &CLSID_OCREngine};

constexpr wchar_t kDefaultEngine[] = L"glyphclient.KSProcess.1";
constexpr LONG kImagePiece = 8192;
constexpr DWORD kAnyServer = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

std::wstring Upper(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), DWORD(text.size()));
  return text;
}

// An object of class `progId` in any server context, run and asked for I.
template <class I>
HRESULT CreateAnywhere(REFCLSID clsid, const IID& iid, I** out) {
  // Created as plain IUnknown so that OleRun can bring the object into its running state before
  // the wanted interface is requested.
  CComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(clsid, nullptr, kAnyServer, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return hr;
  OleRun(object);
  return object->QueryInterface(iid, reinterpret_cast<void**>(out));
}

// The file a result item of the page object names ("TEXT", "LOCFILE");
// empty when the item holds no page object.
std::wstring ItemFile(IKSPage* page, const wchar_t* item) {
  CComVariant value;
  RaiseIfFailed(page->get_Data(CComBSTR(item), &value));
  IUnknown* object = nullptr;
  // Servers may return the object by value or by reference. The raw pointer is only borrowed from
  // `value`, which outlives its use here.
  switch (value.vt) {
    case VT_DISPATCH: object = value.pdispVal; break;
    case VT_UNKNOWN: object = value.punkVal; break;
    case VT_DISPATCH | VT_BYREF: object = value.ppdispVal ? *value.ppdispVal : nullptr; break;
    case VT_UNKNOWN | VT_BYREF: object = value.ppunkVal ? *value.ppunkVal : nullptr; break;
    default: return std::wstring();
  }
  CComQIPtr<IKSPage> carrier(object);
  if (!carrier) return std::wstring();
  CComBSTR name;
  RaiseIfFailed(carrier->get_FileName(&name));
  return TextOfBstr(name);
}

void RemoveFile(const std::wstring& path) {
  // A failed unlink is ignored, since callers also name files that may never have been written.
  if (!path.empty()) ::unlink(hv::FileSystemPath(path.c_str()).c_str());
}

// The path with everything after its last dot replaced by `extension`.
std::wstring WithExtension(const std::wstring& path, const wchar_t* extension) {
  // For L"tif", hpm1.tmp becomes hpm1.tif, and a name without a dot, hpm1, also becomes hpm1.tif.
  size_t dot = path.rfind(L'.');
  return (dot == std::wstring::npos ? path + L"." : path.substr(0, dot + 1)) + extension;
}

// Copies the page's stored image byte for byte into a new file at `path`
// (created, never opened over an existing one).  Fails with message 2106
// for a page without an image.
void WritePageImage(IHVPage* page, const std::wstring& path) {
  CComPtr<IDispatch> imageObject;
  RaiseIfFailed(page->get_Image(&imageObject));
  CComQIPtr<IHVImage> image(imageObject);
  if (!image) RaiseIfFailed(E_POINTER);
  VARIANT_BOOL empty = VARIANT_FALSE;
  RaiseIfFailed(image->get_IsEmpty(&empty));
  // Raised before the file is created, so a page without an image leaves nothing on disk. OcrPages
  // recognises this message and goes on with the next page.
  if (empty) RaiseMessage(kMsgNoImage);
  // O_EXCL makes the call fail if anything already has that name, and mode 0600 limits the file to
  // its owner.
  int fd = ::open(hv::FileSystemPath(path.c_str()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) RaiseIfFailed(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  // Closes the descriptor on every way out, including the exceptions raised below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  CComPtr<IDispatch> streamObject;
  RaiseIfFailed(image->get_ReadStream(&streamObject));
  CComQIPtr<IHVImageReadStream> stream(streamObject);
  if (!stream) RaiseIfFailed(E_POINTER);
  RaiseIfFailed(stream->Open());
  // Read until the stream has no more: the size reported beforehand
  // does not decide how much of the image is copied.
  for (;;) {
    CComVariant piece;
    RaiseIfFailed(stream->ReadData(kImagePiece, &piece));
    // The end of the image shows as a piece that is no byte array or, below, as one of length
    // zero.
    if (piece.vt != (VT_ARRAY | VT_UI1) || !piece.parray) break;
    ArrayBytes bytes(piece.parray);
    if (bytes.size() == 0) break;
    // One write may take only part of a piece: if 4096 of 8192 bytes go out, the next pass sends
    // the other 4096.
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd, bytes.bytes() + done, bytes.size() - done);
      if (n <= 0) RaiseWithDescription(MessageHresult(kMsgErrorWritingToDisk), LoadMessage(kMsgErrorWritingToDisk));
      done += size_t(n);
    }
  }
  RaiseIfFailed(stream->Close());
}

}  // namespace

void COCREngine::FinalRelease() { engine_.Release(); }

// ---- log ----

HRESULT COCREngine::get_LogFile(BSTR* pVal) { return StoreText(pVal, PagemillLog::Get().File()); }
// The log belongs to the process, so a new file or level set through one engine object applies to
// everything that logs.
HRESULT COCREngine::put_LogFile(BSTR newVal) { return PagemillLog::Get().SetFile(TextOfBstr(newVal)); }
HRESULT COCREngine::get_LogLevel(Log_Level* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = Log_Level(PagemillLog::Get().Level());
  return S_OK;
}
HRESULT COCREngine::put_LogLevel(Log_Level newVal) {
  PagemillLog::Get().SetLevel(uint32_t(newVal));
  return S_OK;
}

// ---- the engine ----

std::wstring COCREngine::EngineProgId() {
  std::wstring progId = ReadPagemillSetting(L"OCR Engine");
  return progId.empty() ? kDefaultEngine : progId;
}

HRESULT COCREngine::GetEngineClassId(CLSID* clsid) { return CLSIDFromProgID(EngineProgId().c_str(), clsid); }

HRESULT COCREngine::CreateEngine(REFCLSID clsid, IKSProcess** engine) {
  // Prefers a server inside this process. If getting its factory or creating the object fails,
  // CreateAnywhere also admits servers in other processes or on other machines, and its result is
  // the one returned.
  CComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IID_IKSProcess, reinterpret_cast<void**>(engine));
  if (SUCCEEDED(hr)) return hr;
  *engine = nullptr;
  return CreateAnywhere(clsid, IID_IKSProcess, engine);
}

void COCREngine::EnsureEngine() {
  std::wstring progId = EngineProgId();
  // An engine that exists is kept, even if the setting has since come to name another one.
  if (engine_) return;
  CLSID clsid{};
  RaiseIfFailed(GetEngineClassId(&clsid));
  CComPtr<IKSProcess> engine;
  RaiseIfFailed(CreateEngine(clsid, &engine));
  // Set before the calls below, because they reach the engine through engine_. It is assigned only
  // after creation succeeded, so a failed attempt leaves it null and the next call tries again.
  engine_ = engine;
  SetEngineLanguage(language_);
  SetEngineDecolumnize(decolumnize_);
  if (progId.rfind(L"glyphclient", 0) == 0) {
    std::wstring fast = ReadPagemillSetting(L"UseTSFastMode");
    // Only the text 1 turns fast mode on; other text turns it off, and an empty setting leaves the
    // engine's own choice alone.
    if (!fast.empty()) SetEngineFastOcr(fast == L"1");
  }
}

HRESULT COCREngine::SetEngineLanguage(const std::wstring& language) {
  return engine_->put_Properties(CComBSTR(L"Language"), CComVariant(language.c_str()));
}

HRESULT COCREngine::SetEngineDecolumnize(VARIANT_BOOL value) {
  CComVariant v;
  // The type is set by hand because VARIANT_BOOL is a short, which CComVariant's constructor would
  // store as VT_I2.
  v.vt = VT_BOOL;
  v.boolVal = value;
  return engine_->put_Properties(CComBSTR(L"Decolumnize"), v);
}

HRESULT COCREngine::SetEngineFastOcr(bool value) {
  CComVariant v;
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return engine_->put_Properties(CComBSTR(L"FastOcr"), v);
}

// `language` must already be in upper case, as put_Language passes it, because only the engine's
// names are converted here. A list of the wrong shape or element type raises an error instead of
// counting as unsupported.
bool COCREngine::IsLanguageSupported(const std::wstring& language) {
  CComVariant list;
  RaiseIfFailed(engine_->get_Properties(CComBSTR(L"LanguagesSupported"), &list));
  SAFEARRAY* array = nullptr;
  if (ArrayArgument(list, &array) != ArrayShape::kOneDimension) RaiseMessage(kMsgBadLanguageList);
  LONG lower = 0, upper = -1;
  RaiseIfFailed(SafeArrayGetLBound(array, 1, &lower));
  RaiseIfFailed(SafeArrayGetUBound(array, 1, &upper));
  VARTYPE type = VT_EMPTY;
  RaiseIfFailed(SafeArrayGetVartype(array, &type));
  if (type != VT_VARIANT) RaiseMessage(kMsgBadLanguageList);
  // The bounds come from the array, as its first index need not be 0. An empty array has an upper
  // bound below the lower one, so the loop is skipped and the answer is false.
  for (LONG i = lower; i <= upper; ++i) {
    CComVariant element;
    RaiseIfFailed(SafeArrayGetElement(array, &i, &element));
    if (!(element.vt & VT_BSTR)) RaiseMessage(kMsgBadLanguageList);
    // A by-reference element holds a pointer to the string, which may itself be null.
    BSTR name = (element.vt & VT_BYREF) ? (element.pbstrVal ? *element.pbstrVal : nullptr) : element.bstrVal;
    if (Upper(TextOfBstr(name)) == language) return true;
  }
  return false;
}

// ---- members ----

HRESULT COCREngine::get_SupportedLanguages(VARIANT* pVal) {
  return RunReported(kOcrEngine, [&]() -> HRESULT {
    EnsureEngine();
    return engine_->get_Properties(CComBSTR(L"LanguagesSupported"), pVal);
  });
}

HRESULT COCREngine::get_Language(BSTR* pVal) {
  if (!pVal) return E_INVALIDARG;
  return StoreText(pVal, language_);
}

HRESULT COCREngine::put_Language(BSTR newVal) {
  return RunReported(kOcrEngine, [&]() -> HRESULT {
    EnsureEngine();
    // Names are compared and stored in upper case, so english is kept and later returned as
    // ENGLISH.
    std::wstring language = Upper(TextOfBstr(newVal));
    if (!IsLanguageSupported(language)) RaiseMessage(kMsgBadLanguage);
    RaiseIfFailed(SetEngineLanguage(language));
    // Reached only when the engine took the language; after a failure get_Language still gives the
    // old one.
    language_ = language;
    return S_OK;
  });
}

HRESULT COCREngine::get_OCRIsAvailable(VARIANT_BOOL* pVal) {
  return RunReported(kOcrEngine, [&]() -> HRESULT {
    if (!pVal) return E_POINTER;
    // Only checks that the program id is registered. No engine is started, so creating one can
    // still fail later.
    CLSID clsid{};
    *pVal = SUCCEEDED(GetEngineClassId(&clsid)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT COCREngine::get_Decolumnize(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = decolumnize_;
  return S_OK;
}

HRESULT COCREngine::put_Decolumnize(VARIANT_BOOL newVal) {
  return RunReported(kOcrEngine, [&]() -> HRESULT {
    EnsureEngine();
    RaiseIfFailed(SetEngineDecolumnize(newVal));
    decolumnize_ = newVal;
    return S_OK;
  });
}

HRESULT COCREngine::OCRMarkedPages(IDispatch* DocumentPages) {
  return RunReported(kOcrEngine, [&]() -> HRESULT {
    CComQIPtr<IHVDocumentPages> pages(DocumentPages);
    if (!pages) RaiseMessage(kMsgNoPages);
    EnsureEngine();
    LONG count = 0;
    RaiseIfFailed(pages->get_Count(&count));
    std::vector<CComPtr<IHVPage>> marked;
    // The collection counts from 1. All marked pages are gathered before the first is processed,
    // which gives the progress events their total.
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> pageObject;
      RaiseIfFailed(pages->get_Item(i, &pageObject));
      VARIANT_BOOL isMarked = VARIANT_FALSE;
      RaiseIfFailed(pages->get_IsPageMarked(pageObject, &isMarked));
      CComQIPtr<IHVPage> page(pageObject);
      if (isMarked && page) marked.push_back(page);
    }
    OcrPages(marked);
    return S_OK;
  });
}

// Cancelling takes effect between pages: the page in work is finished, and pages already done keep
// their new text. A cancel from the first event stops the run before any page.
void COCREngine::OcrPages(const std::vector<CComPtr<IHVPage>>& pages) {
  int32_t n = int32_t(pages.size());
  bool cancel = false;
  FireProgressEvent(this, 0, n, &cancel);
  // The page images go into a folder of the run's own, so that no other
  // user can foresee or take their names, nor those of the results the
  // OCR process writes beside them.
  std::unique_ptr<PrivateTempFolder> folder;
  for (int32_t k = 0; k < n && !cancel; ++k) {
    // Made when the first page needs it, so an empty or cancelled run creates no folder.
    if (!folder) folder = std::make_unique<PrivateTempFolder>(GetCacheDirectory());
    std::wstring image = WithExtension(folder->File(L"hpm"), L"tif");
    // Removes the image and the result files next to it after each page, also when recognition
    // throws, while the folder itself still exists.
    struct Cleanup {
      std::wstring image;
      ~Cleanup() {
        RemoveFile(image);
        RemoveFile(WithExtension(image, L"loc"));
        RemoveFile(WithExtension(image, L"txt"));
      }
    } cleanup{image};
    try {
      WritePageImage(pages[size_t(k)], image);
      OcrPage(pages[size_t(k)], image);
    } catch (const _com_error& e) {
      // The message number is in the low 16 bits of the HRESULT. Only a missing image is passed
      // over; any other error ends the whole run.
      if ((uint32_t(e.Error()) & 0xFFFFu) != kMsgNoImage) throw;
    }
    FireProgressEvent(this, k, n, &cancel);
  }
  if (cancel) RaiseMessage(kMsgCancelled);
}

void COCREngine::OcrPage(IHVPage* page, const std::wstring& imagePath) {
  // Locked before recognition, so a page that cannot be written fails before the engine does any
  // work.
  RaiseIfFailed(page->LockObject(LOCK_TYPE_WRITE));
  CComPtr<IKSPage> ksPage;
  CLSID pageClass{};
  // An unregistered class and a failed creation both leave ksPage null and are reported together
  // by the check below.
  if (SUCCEEDED(CLSIDFromProgID(L"zonebook.KSPage", &pageClass))) CreateAnywhere(pageClass, IID_IKSPage, &ksPage);
  if (!ksPage) RaiseIfFailed(E_POINTER);
  RaiseIfFailed(ksPage->put_FileName(CComBSTR(imagePath.c_str())));
  // Recognition first: the page's words are replaced only by a result.
  RaiseIfFailed(engine_->ProcessPage(ksPage));
  std::wstring textFile = ItemFile(ksPage, L"TEXT");
  std::wstring locationFile = ItemFile(ksPage, L"LOCFILE");
  // Deletes the engine's result files on every way out. It holds references, so the two path
  // strings have to be declared before it.
  struct Remove {
    const std::wstring& path;
    ~Remove() { RemoveFile(path); }
  } removeText{textFile}, removeLocations{locationFile};
  bool haveLocations = false;
  std::vector<uint8_t> records;
  if (!locationFile.empty()) records = ReadWholeFile(locationFile, &haveLocations);

  CComPtr<IDispatch> textObject;
  RaiseIfFailed(page->get_Text(&textObject));
  CComQIPtr<IHVText> text(textObject);
  if (!text) RaiseIfFailed(E_POINTER);
  // The old words go even when the engine returned no text file, which leaves the page without
  // words. The deletion is completed by Update before the writer adds new ones.
  RaiseIfFailed(text->DeleteAllWords());
  RaiseIfFailed(text->Update());
  if (!textFile.empty()) {
    PageTextWriter writer(page);
    writer.ReadTextFile(textFile, nullptr);
    writer.EndPage();
  }
  if (haveLocations) {
    std::vector<HVRectStruct> rects = WordRectangles(records);
    // Each rectangle takes 16 bytes: left, top, right and bottom as 32-bit values.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(rects.size() * 16));
    if (!array) RaiseWithDescription(MessageHresult(kMsgOutOfMemory), LoadMessage(kMsgOutOfMemory));
    struct Destroy {
      SAFEARRAY* array;
      ~Destroy() { SafeArrayDestroy(array); }
    } destroy{array};
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
      uint8_t* out = static_cast<uint8_t*>(data);
      for (const HVRectStruct& r : rects) {
        for (LONG v : {r.Left, r.Top, r.Right, r.Bottom}) {
          // Writes the lowest byte first whatever the machine's own order: 258 becomes 2, 1, 0, 0.
          for (int b = 0; b < 4; ++b) *out++ = uint8_t(uint32_t(v) >> (8 * b));
        }
      }
      // The access lock has to be undone before the array is destroyed, as SafeArrayDestroy
      // refuses a locked array.
      SafeArrayUnaccessData(array);
      CComPtr<IDispatch> locationsObject;
      RaiseIfFailed(page->get_WordLocations(&locationsObject));
      CComQIPtr<IHVWordLocations> locations(locationsObject);
      if (!locations) RaiseIfFailed(E_POINTER);
      RaiseIfFailed(locations->put_AllLocations(array));
      RaiseIfFailed(locations->Update());
    }
  }
  RaiseIfFailed(page->Update());
}

}  // namespace pagemill
