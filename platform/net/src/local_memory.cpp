/*
 * Copies a text into a LocalAlloc block and adds the terminator, which a string view need not
 * have.
 */
#include "local_memory.h"

#include <cstring>

#include "globalmem.h"

namespace hv::net {
LPWSTR AllocLocalText(std::wstring_view text) {
  auto* p = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
  if (!p) return nullptr;
  // An empty view may have a null data pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(p, text.data(), text.size() * sizeof(wchar_t));
  p[text.size()] = L'\0';
  return p;
}
}  // namespace hv::net
