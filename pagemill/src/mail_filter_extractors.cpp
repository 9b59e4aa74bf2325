// The mail extractor (the body of a .msg file through the mail client's
// MAPI library) and the filter extractor (any file type whose registered
// text filter gives its text), with the registry lookups of a file type's
// filter and the process's MAPI state.
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "hvutf16.h"
#include "officedocs/filter.h"
#include "officedocs/mapi.h"
#include "settings.h"
#include "text_extractors.h"
#include "winbase.h"
#include "winreg.h"

namespace pagemill {

namespace {

constexpr const wchar_t* kNullFilter = L"{c3278e90-bea7-11cd-b579-08002b30bfeb}";
// The subkey of a handler's PersistentAddinsRegistered key whose default value names the filter
// class.
constexpr const wchar_t* kFilterAddin = L"{89BCB740-6119-101A-BCB7-00DD010655AF}";

// The default value of HKCR\<key>, at most `capacity` characters (0: whole);
// false when the key or the value is missing.
bool ReadClassesValue(const std::wstring& key, size_t capacity, std::wstring* out) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The first query only learns the type and the size in bytes; the second fetches the text. A
  // value that outgrows the buffer in between makes the second query fail, and the result is
  // false.
  LSTATUS rc = RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &size);
  // A value that is not text is treated like a missing one.
  if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_FILE_NOT_FOUND;
  std::vector<wchar_t> value;
  if (rc == ERROR_SUCCESS) {
    // The registry may hold text without its terminator, so one more zeroed character is added to
    // end the string.
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = DWORD(value.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  }
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return false;
  // The copy stops at the first null, and variables in a REG_EXPAND_SZ value stay unexpanded.
  out->assign(value.data());
  if (capacity && out->size() > capacity) out->resize(capacity);
  return true;
}

// ---- MAPI ----------------------------------------------------------------------

// The mail client's library and its functions, loaded once; MAPI's
// initialised state under the same lock.
class Mapi {
 public:
  static Mapi& Get() {
    static Mapi mapi;
    return mapi;
  }

  // Initialises MAPI unless this module already has.
  HRESULT Initialize() {
    // However many callers come here, MAPI is initialised once, so a single Uninitialize balances
    // them all. A failure is not remembered: the next call tries again.
    std::lock_guard<std::mutex> lock(mu_);
    if (initialized_) return S_OK;
    if (!Load()) return MAPI_E_NOT_FOUND;
    HRESULT hr = initialize_(nullptr);
    if (SUCCEEDED(hr)) initialized_ = true;
    return hr;
  }
  // Ends MAPI but keeps the library and its function pointers, so a later Initialize only has to
  // call MAPI's initialise function again.
  void Uninitialize() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialized_) return;
    uninitialize_();
    initialized_ = false;
  }

  // Filled by Load and unchanged once it has succeeded. Callers therefore read them without the
  // lock, but only after Initialize has returned success.
  LPALLOCATEBUFFER allocateBuffer_ = nullptr;
  LPALLOCATEMORE allocateMore_ = nullptr;
  LPFREEBUFFER freeBuffer_ = nullptr;
  MAPIGETDEFAULTMALLOC defaultMalloc_ = nullptr;
  HRGETONEPROP getOneProp_ = nullptr;
  OPENIMSGSESSION openSession_ = nullptr;
  CLOSEIMSGSESSION closeSession_ = nullptr;
  OPENIMSGONISTG openOnStorage_ = nullptr;
  STGOPENSTORAGE openStorage_ = nullptr;

 private:
  // Looks a function up by its export ordinal instead of its name; false when the library has no
  // such export.
  template <class F>
  bool Take(WORD ordinal, F* out) {
    *out = reinterpret_cast<F>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)));
    return *out != nullptr;
  }
  // The library the registry names for the default mail client.
  bool Load() {
    // Runs with mu_ held by Initialize. A module_ that is set means every function below was found
    // earlier.
    if (module_) return true;
    std::wstring client, path;
    HKEY mail = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Clients\\Mail", 0, KEY_READ, &mail) != ERROR_SUCCESS) return false;
    wchar_t buffer[MAX_PATH] = {};
    // One character is held back from the size, so the zeroed last element ends the text even if
    // the registry value has no terminator.
    DWORD size = sizeof buffer - sizeof(wchar_t), type = 0;
    // The default value of the Mail key is the client's name, which is also the name of the subkey
    // that holds DLLPathEx.
    bool named = RegQueryValueExW(mail, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
                     ERROR_SUCCESS &&
                 type == REG_SZ && buffer[0];
    if (named) {
      HKEY clientKey = nullptr;
      if (RegOpenKeyExW(mail, buffer, 0, KEY_READ, &clientKey) == ERROR_SUCCESS) {
        wchar_t dll[MAX_PATH] = {};
        size = sizeof dll - sizeof(wchar_t);
        if (RegQueryValueExW(clientKey, L"DLLPathEx", nullptr, &type, reinterpret_cast<BYTE*>(dll), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ)
          path = dll;
        RegCloseKey(clientKey);
      }
    }
    RegCloseKey(mail);
    // Reached without a path when there is no default client or its key has no usable DLLPathEx;
    // Initialize then reports MAPI_E_NOT_FOUND.
    if (path.empty()) return false;
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return false;
    module_ = module;
    bool all = Take(kOrdMAPIAllocateBuffer, &allocateBuffer_) && Take(kOrdMAPIAllocateMore, &allocateMore_) &&
               Take(kOrdMAPIFreeBuffer, &freeBuffer_) && Take(kOrdMAPIInitialize, &initialize_) &&
               Take(kOrdMAPIUninitialize, &uninitialize_) && Take(kOrdMAPIGetDefaultMalloc, &defaultMalloc_) &&
               Take(kOrdHrGetOneProp, &getOneProp_) && Take(kOrdOpenIMsgSession, &openSession_) &&
               Take(kOrdCloseIMsgSession, &closeSession_) && Take(kOrdOpenIMsgOnIStg, &openOnStorage_);
    openStorage_ = reinterpret_cast<STGOPENSTORAGE>(GetProcAddress(module_, "StgOpenStorage"));
    // One missing function rejects the whole library. Resetting module_ makes the next Load start
    // over instead of taking the library as ready.
    if (!all || !openStorage_) {
      FreeLibrary(module_);
      module_ = nullptr;
      return false;
    }
    return true;
  }

  std::mutex mu_;
  HMODULE module_ = nullptr;
  bool initialized_ = false;
  MAPIINITIALIZE initialize_ = nullptr;
  MAPIUNINITIALIZE uninitialize_ = nullptr;
};

// Extracts a mail body as one page: the file is opened as a structured storage, a message object
// is laid over that storage within a session, and the body property is read from it. Everything
// opened is given back in the reverse order.
class OutlookTextExtractor final : public ITextExtractionType {
 public:
  using ITextExtractionType::ITextExtractionType;

  void Extract(const std::wstring& path) override {
    Mapi& mapi = Mapi::Get();
    if (FAILED(mapi.Initialize())) RaiseMessageError(6537);
    IMalloc* malloc = mapi.defaultMalloc_();
    CComPtr<IStorage> storage;
    CComPtr<IMessage> message;
    LPMSGSESS session = nullptr;
    try {
      RaiseIfFailed(mapi.openStorage_(path.c_str(), nullptr, STGM_TRANSACTED | STGM_SHARE_DENY_NONE, nullptr, 0,
                                      &storage));
      RaiseIfFailed(mapi.openSession_(malloc, 0, &session));
      RaiseIfFailed(mapi.openOnStorage_(session, mapi.allocateBuffer_, mapi.allocateMore_, mapi.freeBuffer_, malloc,
                                        nullptr, storage, nullptr, 0, 0, &message));
      std::wstring body = ReadBody(mapi, message);
      writer_->AddText(body.c_str());
      writer_->EndPage();
    } catch (const _com_error& e) {
      // The message lives on the storage and in the session, so both pointers are released by hand
      // before the session closes. Left to their destructors, they would go only after
      // closeSession_.
      message.Release();
      storage.Release();
      if (session) mapi.closeSession_(session);
      // A message without a body property ends here as well, since ReadBody raises the failure
      // code it gets.
      if (e.Error() == MAPI_E_NOT_FOUND) RaiseMessageError(2108);
      throw;
    }
    message.Release();
    storage.Release();
    mapi.closeSession_(session);
  }

 private:
  // Asks for the body as a single property first and turns to a stream only when that fails for
  // lack of memory.
  static std::wstring ReadBody(Mapi& mapi, IMessage* message) {
    SPropValue* prop = nullptr;
    HRESULT hr = mapi.getOneProp_(message, PR_BODY_W, &prop);
    if (SUCCEEDED(hr)) {
      if (!prop) RaiseIfFailed(E_FAIL);
      std::wstring body = prop->Value.lpszW ? prop->Value.lpszW : L"";
      // MAPI allocated the property, so the text is copied out before MAPI's own function frees
      // it.
      mapi.freeBuffer_(prop);
      return body;
    }
    // MAPI's not-enough-memory code has the same value as E_OUTOFMEMORY; any other failure is
    // final.
    if (hr != E_OUTOFMEMORY) RaiseIfFailed(hr);
    // Too large for one property: the property's stream.
    CComPtr<IUnknown> unknown;
    hr = message->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &unknown);
    CComQIPtr<IStream> stream(unknown);
    if (FAILED(hr) || !stream) RaiseIfFailed(E_FAIL);
    STATSTG stat{};
    RaiseIfFailed(stream->Stat(&stat, STATFLAG_NONAME));
    // Keeps the size within 31 bits, so the casts to size_t and ULONG below lose nothing.
    if (stat.cbSize.QuadPart > 0x7FFFFFFF) RaiseIfFailed(E_OUTOFMEMORY);
    std::string bytes(size_t(stat.cbSize.QuadPart), '\0');
    ULONG read = 0;
    if (!bytes.empty()) RaiseIfFailed(stream->Read(bytes.data(), ULONG(bytes.size()), &read));
    // A read may deliver less than Stat announced, so only the bytes received are kept.
    bytes.resize(read);
    // Clearing the lowest bit drops an odd last byte: 7 bytes become 6, which is three UTF-16
    // units.
    return hv::FromUtf16Le(bytes.data(), bytes.size() & ~size_t(1));
  }
};

// ---- text filters --------------------------------------------------------------------

// The filter registered for the handler; empty when none.
std::wstring FilterOfHandler(const std::wstring& handler) {
  std::wstring filter;
  if (!ReadClassesValue(L"CLSID\\" + handler + L"\\PersistentAddinsRegistered\\" + kFilterAddin, 0, &filter))
    return std::wstring();
  return filter;
}

// The system's filter loader: the file type's registered filter, made in
// process and given the file.
HRESULT LoadIFilter(const std::wstring& path, IUnknown* outer, IFilter** out) {
  *out = nullptr;
  std::wstring extension = ExtensionOf(path);
  if (extension.empty()) return E_FAIL;
  std::wstring handler = GetPersistentHandler(L"." + extension);
  std::wstring filter = handler.empty() ? std::wstring() : FilterOfHandler(handler);
  CLSID clsid;
  // A missing handler, a missing filter and a malformed class id all end as E_FAIL, so the caller
  // cannot tell them apart.
  if (filter.empty() || FAILED(CLSIDFromString(filter.c_str(), &clsid))) return E_FAIL;
  CComPtr<IFilter> made;
  HRESULT hr = CoCreateInstance(clsid, outer, CLSCTX_INPROC_SERVER, IID_IFilter, reinterpret_cast<void**>(&made));
  if (FAILED(hr)) return hr;
  CComQIPtr<IPersistFile> persist(made);
  if (!persist) return E_NOINTERFACE;
  // The filter learns its file through IPersistFile, which has to happen before the caller runs
  // Init.
  hr = persist->Load(path.c_str(), STGM_READ);
  if (FAILED(hr)) return hr;
  *out = made.Detach();
  return S_OK;
}

// Pulls text out of a file through its registered filter: LoadIFilter binds the filter to the
// file, Init starts it, and ReadChunks passes its chunks to the writer until they run out or the
// user cancels.
class UsesIFilter final : public ITextExtractionType {
 public:
  using ITextExtractionType::ITextExtractionType;

  void Extract(const std::wstring& path) override {
    LONG size = 0;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // The size serves only the progress report, so unreadable attributes leave it at 0 and do not
    // stop the extraction.
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) size = LONG(data.nFileSizeLow);
    CComPtr<IFilter> filter;
    RaiseIfFailed(LoadIFilter(path, nullptr, &filter));
    ULONG flags = 0;
    RaiseIfFailed(filter->Init(0, 0, nullptr, &flags));
    ReadChunks(filter, size);
    writer_->EndPage();
  }

 private:
  void ReadChunks(IFilter* filter, LONG size) {
    LONG characters = 0;
    STAT_CHUNK chunk{};
    // The end of the chunks arrives as a failure code, so any failure ends the loop quietly; text
    // written so far stays and Extract still closes the page.
    while (!cancel_ && SUCCEEDED(filter->GetChunk(&chunk))) {
      if (chunk.flags & CHUNK_TEXT) {
        // The break type tells how this chunk is separated from the one before, so the line or
        // page break goes out ahead of the chunk's text. Word breaks and chunks without a break
        // add nothing.
        if (chunk.breakType == CHUNK_EOS || chunk.breakType == CHUNK_EOP) {
          writer_->AddWideChar(L'\r');
          writer_->AddWideChar(L'\n');
        } else if (chunk.breakType == CHUNK_EOC) {
          writer_->EndPage();
        }
        HRESULT hr = S_OK;
        do {
          WCHAR buffer[1024];
          // Goes in as the room in the buffer and comes back as the characters delivered. One of
          // the 1024 elements is kept for the terminator set below.
          ULONG count = 1023;
          hr = filter->GetText(&count, buffer);
          if (count > 1023) count = 1023;
          buffer[count] = 0;
          // FILTER_S_LAST_TEXT still carries text but ends the loop, as only S_OK asks for more.
          if (count > 0 && (hr == S_OK || hr == FILTER_S_LAST_TEXT)) {
            writer_->AddText(buffer);
            characters += LONG(count);
            // Compares characters with the file's bytes, so the progress is an estimate.
            Report(characters, size);
          }
        } while (hr == S_OK && !cancel_);
      } else if (chunk.flags & CHUNK_VALUE) {
        PROPVARIANT* value = nullptr;
        if (filter->GetValue(&value) == S_OK && value) {
          if (value->vt == VT_LPWSTR && value->pwszVal) {
            writer_->AddText(value->pwszVal);
            writer_->AddWideChar(L'\r');
            writer_->AddWideChar(L'\n');
          }
          // The caller owns what GetValue returns; the string is freed first, because its pointer
          // is inside the structure freed next.
          if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
          CoTaskMemFree(value);
        }
      }
    }
  }
};

}  // namespace

// ---- mail: support, creation, formats ---------------------------------------------

Document_Type_Support MailSupport(const std::wstring& extension) {
  if (!EqualsIgnoringCase(extension, L"msg")) return DOCUMENT_TYPE_NOT_SUPPORTED;
  // Initialising MAPI is the test for a mail client, so a positive answer also leaves MAPI ready
  // for the extractor.
  return FAILED(Mapi::Get().Initialize()) ? DOCUMENT_TYPE_SUPPORTED_NO_APP : DOCUMENT_TYPE_SUPPORTED;
}

ExtractorPtr CreateMailExtractor(const std::wstring& extension, const ExtractionTarget& t,
                                 Document_Type_Support* support) {
  *support = MailSupport(extension);
  if (*support != DOCUMENT_TYPE_SUPPORTED) return nullptr;
  return std::make_unique<OutlookTextExtractor>(t.document, t.callback, t.pageIndex, t.pageAction, t.linesPerPage);
}

void AddMailFormats(bool checkForApplication, ExtensionSet* out) {
  // Without the check, msg is listed even where no mail client can be loaded.
  if (checkForApplication && FAILED(Mapi::Get().Initialize())) return;
  out->insert(L"msg");
}

// Extract does not hold the lock while it uses MAPI, so call this only when no mail extraction is
// running.
void UninitializeMapi() { Mapi::Get().Uninitialize(); }

// ---- filters: lookups, support, creation, formats -----------------------------------

std::wstring GetPersistentHandler(const std::wstring& dottedExtension) {
  // Opened only to see whether the extension is registered at all; the lookups below open their
  // own keys.
  HKEY key = nullptr;
  if (dottedExtension.empty() ||
      RegOpenKeyExW(HKEY_CLASSES_ROOT, dottedExtension.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::wstring();
  RegCloseKey(key);
  std::wstring handler;
  // A handler set directly on the extension wins, even when its value is empty. Otherwise the
  // search goes from .abc to its program id, from there to the CLSID subkey, and then to the
  // PersistentHandler of that class.
  if (ReadClassesValue(dottedExtension + L"\\PersistentHandler", 0, &handler)) return handler;
  std::wstring progId, clsid;
  if (!ReadClassesValue(dottedExtension, 256, &progId) || progId.empty()) return std::wstring();
  if (!ReadClassesValue(progId + L"\\CLSID", 40, &clsid) || clsid.empty()) return std::wstring();
  if (!ReadClassesValue(L"CLSID\\" + clsid + L"\\PersistentHandler", 0, &handler)) return std::wstring();
  return handler;
}

// A handler with no registered filter gives false, just like one with a real filter.
bool IsNullFilterHandler(const std::wstring& handler) {
  std::wstring filter = FilterOfHandler(handler);
  return !filter.empty() && EqualsIgnoringCase(filter, kNullFilter);
}

int FilterFlags() { return ReadProfileInt(L"Options", L"IFilterFlags", 0); }

Document_Type_Support FilterSupport(const std::wstring& extension) {
  if (extension.empty()) return DOCUMENT_TYPE_NOT_SUPPORTED;
  std::wstring handler = GetPersistentHandler(L"." + extension);
  if (handler.empty()) return DOCUMENT_TYPE_NOT_SUPPORTED;
  // Bit 0 of the flags lets file types through whose handler leads to the null filter; without it
  // they count as unsupported.
  return (FilterFlags() & 1) || !IsNullFilterHandler(handler) ? DOCUMENT_TYPE_SUPPORTED
                                                              : DOCUMENT_TYPE_NOT_SUPPORTED;
}

ExtractorPtr CreateFilterExtractor(const std::wstring& extension, const ExtractionTarget& t,
                                   Document_Type_Support* support) {
  *support = FilterSupport(extension);
  if (*support != DOCUMENT_TYPE_SUPPORTED) return nullptr;
  return std::make_unique<UsesIFilter>(t.document, t.callback, t.pageIndex, t.pageAction, t.linesPerPage);
}

void AddFilterFormats(ExtensionSet* out) {
  for (DWORD i = 0;; ++i) {
    wchar_t name[257];
    // Reset on each pass, because the call replaces the capacity with the length of the name it
    // found.
    DWORD length = 257;
    if (RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::wstring key(name, length);
    // HKEY_CLASSES_ROOT also holds program ids and other keys; only a dot followed by at least one
    // character is a file extension.
    if (key.size() < 2 || key[0] != L'.') continue;
    if (FilterSupport(key.substr(1)) == DOCUMENT_TYPE_SUPPORTED) out->insert(key.substr(1));
  }
}

}  // namespace pagemill
