// COM base services: per-thread initialisation count, task memory, GUID
// text forms (COM and RPC flavours) and GUID creation.
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "hvguid.h"
#include "objbase.h"

namespace {
// One instance per thread. count is the number of successful initialisations not yet undone; model
// is set by the first of them and keeps its old value after count returns to 0.
struct ComThreadState {
  unsigned count = 0;
  DWORD model = 0;
};
thread_local ComThreadState t_com;

// Null until SetProgIdResolver is called. It is atomic because one thread may install a resolver
// while another is inside CLSIDFromString.
std::atomic<hv::ProgIdResolver> g_progIdResolver{nullptr};

// Only this bit takes part in the comparison of models, so calls that differ in other COINIT flags
// count as the same model.
constexpr DWORD kModelBits = COINIT_APARTMENTTHREADED;

// Copies text into a new CoTaskMemAlloc'd, NUL-terminated string.
LPOLESTR TaskString(std::wstring_view text) {
  // The view need not be NUL-terminated, so room for the terminator is added and it is written by
  // hand. The caller owns the result and releases it with CoTaskMemFree.
  auto* s = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!s) return nullptr;
  std::wmemcpy(s, text.data(), text.size());
  s[text.size()] = L'\0';
  return s;
}

// Parses the braced 38-character form only.
bool ParseBraced(LPCOLESTR text, GUID* out) {
  std::wstring_view v(text);
  // 32 hex digits, 4 hyphens and 2 braces make 38. The size test comes first, since front() on an
  // empty view is undefined. text must not be null, and out is left alone on failure.
  if (v.size() != 38 || v.front() != L'{') return false;
  auto g = hv::ParseGuid(v);
  if (!g) return false;
  *out = *g;
  return true;
}
}  // namespace

extern "C" HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

extern "C" HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved) return E_INVALIDARG;
  DWORD model = dwCoInit & kModelBits;
  if (t_com.count > 0) {
    // A refused call does not raise the count, so it must not be paired with CoUninitialize; a
    // call that returns S_FALSE does and must be.
    if (t_com.model != model) return RPC_E_CHANGED_MODE;
    ++t_com.count;
    return S_FALSE;
  }
  t_com.count = 1;
  t_com.model = model;
  return S_OK;
}

extern "C" void CoUninitialize() {
  // The test keeps a surplus call from wrapping the unsigned count round to a huge value.
  if (t_com.count > 0) --t_com.count;
}

namespace hv {
bool ComThreadInitialized(DWORD* model) {
  // Written even when the thread is not initialised, so the model means something only if the
  // result is true.
  if (model) *model = t_com.model;
  return t_com.count > 0;
}

void SetProgIdResolver(ProgIdResolver resolver) { g_progIdResolver.store(resolver); }
}  // namespace hv

extern "C" LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
// realloc with size 0 may free the block and return null, which a caller would take for a failure
// that left pv valid; asking for 1 byte avoids that.
extern "C" LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
extern "C" void CoTaskMemFree(LPVOID pv) { std::free(pv); }

extern "C" int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // 38 characters plus the NUL need 39 places. The result counts the NUL too, so success returns
  // 39 and a short buffer returns 0 unwritten.
  if (!lpsz || cchMax < 39) return 0;
  std::wstring s = hv::FormatGuid(rguid, hv::GuidBraces::kWith);
  std::wmemcpy(lpsz, s.data(), s.size());
  lpsz[s.size()] = L'\0';
  return static_cast<int>(s.size() + 1);
}

extern "C" HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (!lplpsz) return E_INVALIDARG;
  *lplpsz = TaskString(hv::FormatGuid(rclsid, hv::GuidBraces::kWith));
  return *lplpsz ? S_OK : E_OUTOFMEMORY;
}

extern "C" HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return StringFromCLSID(riid, lplpsz); }

extern "C" HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  *pclsid = CLSID_NULL;
  if (!lpsz) return S_OK;
  if (ParseBraced(lpsz, pclsid)) return S_OK;
  // The braced GUID form wins; only other non-empty text reaches the resolver. It fills a local
  // id, so a failed lookup leaves the caller with CLSID_NULL.
  hv::ProgIdResolver resolve = g_progIdResolver.load();
  if (resolve && *lpsz) {
    CLSID id = CLSID_NULL;
    if (SUCCEEDED(resolve(lpsz, &id))) {
      *pclsid = id;
      return S_OK;
    }
  }
  return CO_E_CLASSSTRING;
}

extern "C" HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  *lpiid = IID_NULL;
  if (!lpsz) return S_OK;
  return ParseBraced(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

extern "C" HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  return UuidCreate(pguid) == RPC_S_OK ? S_OK : E_FAIL;
}

extern "C" RPC_STATUS UuidCreate(UUID* Uuid) {
  if (!Uuid) return RPC_S_OUT_OF_MEMORY;
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got. Uuid is written only once all 16 bytes are there.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RPC_S_UUID_LOCAL_ONLY;
    }
    got += size_t(n);
  }
  std::memcpy(Uuid, bytes, sizeof bytes);
  // The mask keeps the low 12 random bits and sets the top four to 4: 0xABCD becomes 0x4BCD. The
  // next line fixes the top two bits in the same way: 0xFF becomes 0xBF.
  Uuid->Data3 = static_cast<uint16_t>((Uuid->Data3 & 0x0FFF) | 0x4000);  // version 4
  Uuid->Data4[0] = static_cast<uint8_t>((Uuid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return RPC_S_OK;
}

extern "C" RPC_STATUS UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid) {
  if (!StringUuid) return RPC_S_INVALID_STRING_UUID;
  *StringUuid = nullptr;
  UUID nil{};
  std::wstring s = hv::FormatGuid(Uuid ? *Uuid : nil, hv::GuidBraces::kWithout);
  *StringUuid = TaskString(s);
  return *StringUuid ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

extern "C" RPC_STATUS UuidFromStringW(RPC_WSTR StringUuid, UUID* Uuid) {
  if (!Uuid) return RPC_S_INVALID_STRING_UUID;
  *Uuid = UUID{};
  if (!StringUuid) return RPC_S_OK;
  std::wstring_view v(StringUuid);
  // The RPC form has no braces, hence 36 characters rather than 38; a braced string is rejected
  // here.
  if (v.size() != 36) return RPC_S_INVALID_STRING_UUID;
  auto g = hv::ParseGuid(v);
  if (!g) return RPC_S_INVALID_STRING_UUID;
  *Uuid = *g;
  return RPC_S_OK;
}

extern "C" RPC_STATUS RpcStringFreeW(RPC_WSTR* String) {
  if (String) {
    // Strings from UuidToStringW come from CoTaskMemAlloc through TaskString, so they are released
    // to match. Clearing the pointer makes a repeated call free null, which does nothing.
    CoTaskMemFree(*String);
    *String = nullptr;
  }
  return RPC_S_OK;
}
