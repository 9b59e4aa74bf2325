// File names for named kernel objects and pipes.
#include "object_names.h"

#include <cstdio>

#include "text.h"

namespace hv::detail {

// Works on UTF-8 bytes, so "a/b" becomes "a%2Fb" and one non-ASCII letter becomes several escapes.
// The percent sign is escaped too, which keeps different names apart.
std::string EncodeObjectName(const std::wstring& name, size_t maxLength) {
  std::string utf8 = Utf8FromWide(name);
  std::string out;
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  // "." and ".." must not name the directory itself.
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  if (out.size() > maxLength) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the UTF-8 name
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    // The tail is "~" and 16 hex digits, 17 characters: with a limit of 200, 183 are kept. The cut
    // may split an escape, but the hash covers the whole name.
    size_t keep = maxLength > 17 ? maxLength - 17 : 0;
    out = out.substr(0, keep) + tail;
  }
  return out;
}

std::wstring StripNamespacePrefix(const wchar_t* name) {
  std::wstring n(name);
  // At most one prefix is dropped, and the match is case-sensitive.
  for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
    std::wstring p(prefix);
    if (n.compare(0, p.size(), p) == 0) return n.substr(p.size());
  }
  return n;
}

}  // namespace hv::detail
