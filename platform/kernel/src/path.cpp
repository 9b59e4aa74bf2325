// The mapping of Windows-style paths to native ones (see winbase.h).
#include <cwctype>

#include "text.h"
#include "win32_error.h"

namespace hv {

bool NativePath(LPCWSTR path, std::string* out, DWORD* error) {
  out->clear();
  *error = ERROR_SUCCESS;
  if (!path || !*path) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::wstring p(path);
  for (wchar_t& c : p)
    if (c == L'\\') c = L'/';
  if (p.compare(0, 4, L"//?/") == 0) p.erase(0, 4);
  if (p.compare(0, 9, L"//./pipe/") == 0) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  if (p.size() >= 2 && p[1] == L':' && std::iswalpha(p[0])) {
    if (p.size() == 2 || p[2] != L'/') {
      *error = ERROR_INVALID_NAME;  // drive-relative paths have no meaning here
      return false;
    }
    p.erase(0, 2);
  }
  *out = detail::Utf8FromWide(p);
  return true;
}

}  // namespace hv
