// BSTR allocation.  Layout of one block (malloc'd):
//   [uint32 byte length][characters ...][NUL wchar_t][padding]
// The BSTR points at the characters, 4 bytes into the block, which keeps
// them aligned for the 32-bit wchar_t.  The NUL after an odd byte length
// (SysAllocStringByteLen) starts at the first whole character behind the
// bytes, and every byte in between is zero, so the string is always
// terminated at SysStringLen and at the byte length alike.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "oleauto.h"

namespace {
constexpr size_t kPrefix = sizeof(uint32_t);

// Allocates a BSTR of `bytes` bytes copied from `from` (all zero when it is
// null); null when too large.  Only the bytes behind the copy are zeroed:
// malloc (unlike calloc) serves a small block from the thread's cache, and
// a copied string need not be cleared first.
BSTR AllocBytes(const void* from, size_t bytes) {
  // The prefix holds a 32-bit byte count; keep room for the terminator.
  if (bytes > std::numeric_limits<uint32_t>::max() - 2 * sizeof(wchar_t)) return nullptr;
  size_t chars = (bytes + sizeof(wchar_t) - 1) / sizeof(wchar_t) + 1;  // + NUL
  size_t total = kPrefix + chars * sizeof(wchar_t);
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  uint32_t len = static_cast<uint32_t>(bytes);
  std::memcpy(block, &len, kPrefix);
  size_t copied = from ? bytes : 0;
  if (copied) std::memcpy(block + kPrefix, from, copied);
  std::memset(block + kPrefix + copied, 0, total - kPrefix - copied);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

unsigned char* BlockOf(BSTR b) { return reinterpret_cast<unsigned char*>(b) - kPrefix; }

uint32_t ByteLen(BSTR b) {
  uint32_t len;
  std::memcpy(&len, BlockOf(b), kPrefix);
  return len;
}

bool CharsFit(UINT chars) { return chars <= (std::numeric_limits<uint32_t>::max() - 8) / sizeof(wchar_t); }
}  // namespace

extern "C" BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  size_t n = std::wcslen(psz);
  if (n > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(n));
}

extern "C" BSTR SysAllocStringLen(const OLECHAR* psz, UINT ui) {
  if (!CharsFit(ui)) return nullptr;
  return AllocBytes(psz, size_t(ui) * sizeof(wchar_t));
}

extern "C" BSTR SysAllocStringByteLen(const char* psz, UINT len) {
  return AllocBytes(psz, len);
}

extern "C" INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  if (!psz) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  size_t n = std::wcslen(psz);
  if (n > std::numeric_limits<UINT>::max()) return FALSE;
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(n));
}

extern "C" INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  // psz may point into *pbstr: copy first, free the old string afterwards.
  BSTR fresh = SysAllocStringLen(psz, len);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

extern "C" void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(BlockOf(bstrString));
}

extern "C" UINT SysStringLen(BSTR pbstr) { return pbstr ? ByteLen(pbstr) / sizeof(wchar_t) : 0; }

extern "C" UINT SysStringByteLen(BSTR bstr) { return bstr ? ByteLen(bstr) : 0; }

namespace hv {
BSTR AllocBstr(std::wstring_view text) {
  if (text.size() > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}
}  // namespace hv
