// The mail library (libofficemail.so): MAPI's message-on-storage functions
// over libgsf, which reads the compound file of a .msg.  A message's
// properties are the storage's "__substg1.0_<tag>" streams; the body
// (PR_BODY_W) is the stream "__substg1.0_1000001F" (UTF-16LE), else the
// 8-bit "__substg1.0_1000001E".  A body above 32 KiB is too large to be
// read as one property (E_OUTOFMEMORY): it is read through OpenProperty as
// a stream.  Registration names the library as the machine's mail client.
#include <gsf/gsf.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hvutf16.h"
#include "officedocs/mapi.h"
#include "officedocs/registry_values.h"
#include "winbase.h"

namespace officedocs {
namespace {

// Measured in UTF-16LE bytes after Body has run, so an 8-bit body of 16,384 characters gives
// 32,768 bytes and passes, while 16,385 characters give 32,770 and are refused.
constexpr size_t kLargestProperty = 32768;
// 64 MiB, tested against the stream's stored size before memory is taken for it.
constexpr gsf_off_t kLargestBody = gsf_off_t(64) << 20;
constexpr const wchar_t* kClient = L"Halvorn Mail";
constexpr const wchar_t* kMailKey = L"SOFTWARE\\Clients\\Mail";

#define STG_E_INVALIDHEADER HRESULT(0x800300FBu)

// The count starts at 1, so whoever creates an object owns its first reference without calling
// AddRef. Destructors are not public: only Release may destroy.
template <class Base>
class RefCounted : public Base {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // Kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~RefCounted() = default;
  std::atomic<ULONG> refs_{1};
};

class Storage final : public RefCounted<IStorage> {
 public:
  explicit Storage(GsfInfile* root) : root_(root) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IStorage) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IStorage*>(this);
    return S_OK;
  }
  // The bytes of a child stream; false when it is missing.
  bool ReadStream(const char* name, std::string* out, HRESULT* failure) {
    // A child comes with its own reference, which each path below must drop. True means only that
    // the stream exists; the caller must also look at *failure, which is left untouched on
    // success.
    GsfInput* child = gsf_infile_child_by_name(root_, name);
    if (!child) return false;
    gsf_off_t size = gsf_input_size(child);
    if (size < 0 || size > kLargestBody) {
      *failure = E_OUTOFMEMORY;
      g_object_unref(child);
      return true;
    }
    out->assign(size_t(size), '\0');
    // An empty stream is a valid result, but gsf_input_read gives null for zero bytes, so it is
    // not asked.
    if (size > 0 && !gsf_input_read(child, size_t(size), reinterpret_cast<guint8*>(out->data()))) *failure = E_FAIL;
    g_object_unref(child);
    return true;
  }

 private:
  ~Storage() override { g_object_unref(root_); }
  GsfInfile* root_;
};

class Message final : public RefCounted<IMessage> {
 public:
  // The message keeps the storage alive, so the caller may release its own reference to the
  // storage first.
  explicit Message(Storage* storage) : storage_(storage) { storage_->AddRef(); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IMessage) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IMessage*>(this);
    return S_OK;
  }
  HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG, ULONG, IUnknown** out) override {
    if (!out || !iid) return E_POINTER;
    *out = nullptr;
    if (*iid != IID_IStream) return E_NOINTERFACE;
    std::string body;
    // The body is loaded whole, so kLargestProperty plays no part here and only kLargestBody
    // limits it.
    HRESULT hr = Body(tag, &body);
    if (FAILED(hr)) return hr;
    // CreateStreamOnHGlobal needs a movable block. With TRUE the stream owns the block and frees
    // it on its last release, so GlobalFree is right only where no stream was made.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, body.size());
    if (!block) return E_OUTOFMEMORY;
    if (!body.empty()) {
      void* p = GlobalLock(block);
      std::memcpy(p, body.data(), body.size());
      GlobalUnlock(block);
    }
    IStream* stream = nullptr;
    hr = CreateStreamOnHGlobal(block, TRUE, &stream);
    if (FAILED(hr)) {
      GlobalFree(block);
      return hr;
    }
    // The stream's size is the body's, not the block's rounding.
    ULARGE_INTEGER size;
    size.QuadPart = body.size();
    stream->SetSize(size);
    *out = stream;
    return S_OK;
  }
  // The body as UTF-16LE bytes.
  HRESULT Body(ULONG tag, std::string* out) {
    if (tag != PR_BODY_W) return MAPI_E_NOT_FOUND;
    HRESULT failure = S_OK;
    // Once the wide stream is found its result stands, good or bad: a failed read does not fall
    // back to the 8-bit stream.
    if (storage_->ReadStream("__substg1.0_1000001F", out, &failure)) return failure;
    std::string narrow;
    if (!storage_->ReadStream("__substg1.0_1000001E", &narrow, &failure)) return MAPI_E_NOT_FOUND;
    if (FAILED(failure)) return failure;
    out->clear();
    // Each byte becomes one UTF-16 unit of the same value, so 0xE9 turns into E9 00 (U+00E9); no
    // code page is consulted. The text ends at the first zero byte.
    for (unsigned char c : narrow) {
      if (c == 0) break;
      out->push_back(char(c));
      out->push_back('\0');
    }
    return S_OK;
  }

 private:
  ~Message() override { storage_->Release(); }
  Storage* storage_;
};

// The one instance is static, so the reference counts are constants and Release never frees it.
class DefaultMalloc final : public IMalloc {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = iid == IID_IUnknown || iid == IID_IMalloc ? static_cast<IMalloc*>(this) : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Zero is raised to one byte here and in Realloc, so that null can only mean failure.
  void* Alloc(SIZE_T cb) override { return std::malloc(cb ? cb : 1); }
  void* Realloc(void* pv, SIZE_T cb) override { return std::realloc(pv, cb ? cb : 1); }
  void Free(void* pv) override { std::free(pv); }
  SIZE_T GetSize(void*) override { return SIZE_T(-1); }
  int DidAlloc(void*) override { return -1; }
  void HeapMinimize() override {}
};
DefaultMalloc defaultMalloc;

struct Session {};

}  // namespace
}  // namespace officedocs

// An empty token: OpenIMsgOnIStg only checks that it is not null and keeps no link to it, so a
// message outlives its session.
struct MsgSession : officedocs::Session {};

using namespace officedocs;

extern "C" {

HRESULT MAPIAllocateBuffer(ULONG size, void** out) {
  if (!out) return E_POINTER;
  *out = std::calloc(1, size ? size : 1);
  return *out ? S_OK : E_OUTOFMEMORY;
}
HRESULT MAPIAllocateMore(ULONG size, void*, void** out) { return MAPIAllocateBuffer(size, out); }
ULONG MAPIFreeBuffer(void* buffer) {
  std::free(buffer);
  return 0;
}
HRESULT MAPIInitialize(void*) { return S_OK; }
void MAPIUninitialize() {}
IMalloc* MAPIGetDefaultMalloc() { return &defaultMalloc; }

// Returns the property and its text in one block, so a single MAPIFreeBuffer by the caller
// releases both. The message must be one made by OpenIMsgOnIStg, as the cast takes that for
// granted.
HRESULT HrGetOneProp(IMessage* message, ULONG tag, SPropValue** out) {
  if (!message || !out) return E_INVALIDARG;
  *out = nullptr;
  std::string body;
  HRESULT hr = static_cast<Message*>(message)->Body(tag, &body);
  if (FAILED(hr)) return hr;
  // Tested before the cut at the first zero, so a long stream is refused even when its text ends
  // early.
  if (body.size() > kLargestProperty) return E_OUTOFMEMORY;
  // An odd last byte cannot form a UTF-16 unit and is dropped: 7 bytes are read as 6.
  std::wstring text = hv::FromUtf16Le(body.data(), body.size() & ~size_t(1));
  size_t cut = text.find(L'\0');
  if (cut != std::wstring::npos) text.resize(cut);
  void* block = nullptr;
  // For "Hi" this is the SPropValue plus three wchar_t, the last being the terminator. The limit
  // above keeps the sum well inside a ULONG.
  hr = MAPIAllocateBuffer(ULONG(sizeof(SPropValue) + (text.size() + 1) * sizeof(wchar_t)), &block);
  if (FAILED(hr)) return hr;
  auto* prop = static_cast<SPropValue*>(block);
  prop->ulPropTag = tag;
  prop->Value.lpszW = reinterpret_cast<wchar_t*>(prop + 1);
  std::memcpy(prop->Value.lpszW, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  *out = prop;
  return S_OK;
}

HRESULT OpenIMsgSession(IMalloc*, ULONG, LPMSGSESS* out) {
  if (!out) return E_INVALIDARG;
  *out = new (std::nothrow) MsgSession();
  return *out ? S_OK : E_OUTOFMEMORY;
}
void CloseIMsgSession(LPMSGSESS session) { delete session; }

HRESULT OpenIMsgOnIStg(LPMSGSESS session, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, IMalloc*, void*,
                       IStorage* storage, MSGCALLRELEASE*, ULONG, ULONG, IMessage** out) {
  // The allocators passed in are not used. The storage must come from StgOpenStorage, as the cast
  // takes that for granted.
  if (!session || !storage || !out) return E_INVALIDARG;
  *out = new (std::nothrow) Message(static_cast<Storage*>(storage));
  return *out ? S_OK : E_OUTOFMEMORY;
}

__attribute__((visibility("default"))) HRESULT StgOpenStorage(const OLECHAR* name, IStorage*, DWORD, void*, DWORD,
                                                              IStorage** out) {
  if (!name || !out) return E_INVALIDARG;
  *out = nullptr;
  std::string native;
  DWORD error = 0;
  if (!hv::NativePath(name, &native, &error)) return STG_E_FILENOTFOUND;
  GError* err = nullptr;
  GsfInput* input = gsf_input_stdio_new(native.c_str(), &err);
  if (!input) {
    if (err) g_error_free(err);
    return STG_E_FILENOTFOUND;
  }
  GsfInfile* root = gsf_infile_msole_new(input, &err);
  // The compound file holds its own reference to the input, so this one is dropped whether or not
  // it could be opened.
  g_object_unref(input);
  if (!root) {
    if (err) g_error_free(err);
    return STG_E_INVALIDHEADER;
  }
  *out = new (std::nothrow) Storage(root);
  // A Storage takes over the reference to root; only when none was made must it be dropped here.
  if (!*out) {
    g_object_unref(root);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The machine's mail client is this library.
__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  std::wstring module = OwnModulePath(reinterpret_cast<const void*>(&DllRegisterServer));
  std::wstring client = std::wstring(kMailKey) + L"\\" + kClient;
  // With no module path nothing is written, as && stops at the first failure.
  bool ok = !module.empty() && WriteString(HKEY_LOCAL_MACHINE, kMailKey, nullptr, kClient) &&
            WriteString(HKEY_LOCAL_MACHINE, client, L"DLLPathEx", module);
  return ok ? S_OK : HRESULT(0x80040201u);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  RemoveTree(HKEY_LOCAL_MACHINE, std::wstring(kMailKey) + L"\\" + kClient);
  std::wstring current;
  // The default is blanked only while it still names this client, so another client chosen since
  // then stays in place.
  if (ReadString(HKEY_LOCAL_MACHINE, kMailKey, nullptr, &current) && current == kClient)
    WriteString(HKEY_LOCAL_MACHINE, kMailKey, nullptr, L"");
  return S_OK;
}

}  // extern "C"

// The ordinals are part of the interface: a caller that binds by number breaks if one shifts.
HV_ORDINAL_EXPORTS(HV_ORDINAL(13, MAPIAllocateBuffer), HV_ORDINAL(15, MAPIAllocateMore),
                   HV_ORDINAL(17, MAPIFreeBuffer), HV_ORDINAL(21, MAPIInitialize), HV_ORDINAL(23, MAPIUninitialize),
                   HV_ORDINAL(59, MAPIGetDefaultMalloc), HV_ORDINAL(135, HrGetOneProp),
                   HV_ORDINAL(196, OpenIMsgSession), HV_ORDINAL(197, CloseIMsgSession),
                   HV_ORDINAL(198, OpenIMsgOnIStg));
