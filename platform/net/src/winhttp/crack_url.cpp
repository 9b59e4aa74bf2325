// WinHttpCrackUrl: splits an http or https URL into its parts.
#include <cstring>
#include <string_view>

#include "../last_error.h"
#include "winhttp.h"

namespace {
using hv::net::Fail;

// Folds only ASCII letters of `s`, so the result does not depend on the locale; `lower` must
// already be lower case.
bool SchemeIs(std::wstring_view s, std::wstring_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    wchar_t c = s[i];
    if (c >= L'A' && c <= L'Z') c += 32;
    if (c != lower[i]) return false;
  }
  return true;
}

// One part: copied into the caller's buffer, pointed at inside the URL,
// or skipped, as the caller's pointer and length ask.
bool Deliver(std::wstring_view part, const wchar_t* url, LPWSTR& pointer, DWORD& length, DWORD& error) {
  // A length of 0 on entry means the caller does not want this part; its pointer and length stay
  // as they are.
  if (length == 0) return true;
  if (!pointer) {
    // The offset is taken from `url`, so `part` must be a view into it, even when empty. No NUL
    // follows the part here: only the length tells the caller where it ends.
    pointer = const_cast<LPWSTR>(url) + (part.data() - url);
    length = static_cast<DWORD>(part.size());
    return true;
  }
  // An equal length is too short as well, since the NUL needs a place: "http" into a length of 4
  // fails and reports 5; into 5 it succeeds and reports 4.
  if (length <= part.size()) {
    length = static_cast<DWORD>(part.size() + 1);
    error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  std::memcpy(pointer, part.data(), part.size() * sizeof(wchar_t));
  pointer[part.size()] = L'\0';
  length = static_cast<DWORD>(part.size());
  return true;
}
}  // namespace

extern "C" BOOL WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTS uc) {
  if (!pwszUrl || !uc || uc->dwStructSize != sizeof(URL_COMPONENTS) || dwFlags != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  // A length of 0 means the URL runs to its NUL; otherwise exactly that many characters are
  // parsed.
  const std::wstring_view url(pwszUrl, dwUrlLength ? dwUrlLength : std::wcslen(pwszUrl));

  const size_t colon = url.find(L':');
  if (colon == std::wstring_view::npos || colon == 0) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::wstring_view scheme = url.substr(0, colon);
  INTERNET_SCHEME n_scheme;
  INTERNET_PORT port;
  if (SchemeIs(scheme, L"http")) {
    n_scheme = INTERNET_SCHEME_HTTP;
    port = INTERNET_DEFAULT_HTTP_PORT;
  } else if (SchemeIs(scheme, L"https")) {
    n_scheme = INTERNET_SCHEME_HTTPS;
    port = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  if (url.substr(colon, 3) != L"://") return Fail(ERROR_WINHTTP_INVALID_URL);

  std::wstring_view rest = url.substr(colon + 3);
  const size_t authority_end = rest.find_first_of(L"/?#");
  std::wstring_view authority = rest.substr(0, authority_end);
  const std::wstring_view tail = authority_end == std::wstring_view::npos ? rest.substr(rest.size())
                                                                          : rest.substr(authority_end);

  // Empty views cut from the URL rather than default ones, because Deliver subtracts the URL's
  // start from their data pointer.
  std::wstring_view user = authority.substr(0, 0), password = authority.substr(0, 0);
  // The last '@' ends the credentials and their first ':' ends the user: "u:p:q@x@h" gives user
  // "u", password "p:q@x" and host "h".
  if (size_t at = authority.rfind(L'@'); at != std::wstring_view::npos) {
    std::wstring_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t sep = credentials.find(L':');
    user = credentials.substr(0, sep);
    if (sep != std::wstring_view::npos) password = credentials.substr(sep + 1);
  }

  std::wstring_view host = authority, port_text;
  if (!authority.empty() && authority.front() == L'[') {
    size_t close = authority.find(L']');
    if (close == std::wstring_view::npos) return Fail(ERROR_WINHTTP_INVALID_URL);
    // "[::1]:80" gives the host "[::1]", brackets kept, and the port text "80"; the colons inside
    // the brackets are not taken for a port separator.
    host = authority.substr(0, close + 1);
    std::wstring_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != L':') return Fail(ERROR_WINHTTP_INVALID_URL);
      port_text = after.substr(1);
    }
  } else if (size_t c = authority.rfind(L':'); c != std::wstring_view::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (host.empty()) return Fail(ERROR_WINHTTP_INVALID_URL);
  // An empty port, as in "h:", keeps the scheme's default.
  if (!port_text.empty()) {
    uint32_t p = 0;
    for (wchar_t ch : port_text) {
      if (ch < L'0' || ch > L'9') return Fail(ERROR_WINHTTP_INVALID_URL);
      p = p * 10 + static_cast<uint32_t>(ch - L'0');
      // Tested after every digit, so p stays at or below 65535 * 10 + 9 and cannot wrap, however
      // long the digits run.
      if (p > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
    }
    port = static_cast<INTERNET_PORT>(p);
  }

  // The extra information is the query and fragment; when the caller does
  // not ask for it, it stays part of the path.
  std::wstring_view path = tail, extra = tail.substr(tail.size());
  if (uc->dwExtraInfoLength != 0) {
    // "/a?b#c" splits at index 2 into the path "/a" and the extra information "?b#c".
    size_t q = tail.find_first_of(L"?#");
    if (q != std::wstring_view::npos) {
      path = tail.substr(0, q);
      extra = tail.substr(q);
    }
  }

  DWORD error = 0;
  // Deliver overwrites pointers and lengths, so it works on a copy that replaces the caller's
  // structure only on success. The chain stops at the first part that does not fit.
  URL_COMPONENTS out = *uc;
  if (!Deliver(scheme, pwszUrl, out.lpszScheme, out.dwSchemeLength, error) ||
      !Deliver(host, pwszUrl, out.lpszHostName, out.dwHostNameLength, error) ||
      !Deliver(user, pwszUrl, out.lpszUserName, out.dwUserNameLength, error) ||
      !Deliver(password, pwszUrl, out.lpszPassword, out.dwPasswordLength, error) ||
      !Deliver(path, pwszUrl, out.lpszUrlPath, out.dwUrlPathLength, error) ||
      !Deliver(extra, pwszUrl, out.lpszExtraInfo, out.dwExtraInfoLength, error)) {
    // Only the lengths tell the caller what is needed; nothing else changes.
    uc->dwSchemeLength = out.dwSchemeLength;
    uc->dwHostNameLength = out.dwHostNameLength;
    uc->dwUserNameLength = out.dwUserNameLength;
    uc->dwPasswordLength = out.dwPasswordLength;
    uc->dwUrlPathLength = out.dwUrlPathLength;
    uc->dwExtraInfoLength = out.dwExtraInfoLength;
    return Fail(error);
  }
  out.nScheme = n_scheme;
  out.nPort = port;
  *uc = out;
  return TRUE;
}
