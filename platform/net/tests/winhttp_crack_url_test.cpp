/*
 * Checks how WinHttpCrackUrl splits a URL, which URLs it refuses and how it treats the caller's
 * buffers. The first two tests go through a helper that supplies a buffer for each part and copies
 * the results into strings, so a table row can be compared field by field. The last test fills the
 * structure itself, to reach the cases the helper hides: no buffer, a buffer that is too small, a
 * length limit and a wrong structure size.
 */
#include <gtest/gtest.h>

#include <string>

#include "winhttp_helpers.h"

namespace {
using hv::net::testing::LastError;

// The table rows below fill this by position, so the order of the members matters.
struct Cracked {
  std::wstring scheme, host, user, password, path, extra;
  INTERNET_SCHEME n_scheme = 0;
  INTERNET_PORT port = 0;
};

// Cracks into buffers of the sizes the caller of the transport uses.
bool Crack(const std::wstring& url, Cracked& out, bool want_extra) {
  wchar_t scheme[8], host[256], user[64], password[64], path[2048], extra[512];
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.lpszScheme = scheme;
  uc.dwSchemeLength = 8;
  uc.lpszHostName = host;
  uc.dwHostNameLength = 256;
  uc.lpszUserName = user;
  uc.dwUserNameLength = 64;
  uc.lpszPassword = password;
  uc.dwPasswordLength = 64;
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = 2048;
  // Without this buffer the query is not split off: "/hv/a?b=1" stays whole in the path.
  if (want_extra) {
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = 512;
  }
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) return false;
  // The lengths went in as capacities and come back as character counts without a terminator, so
  // the strings are built from them.
  out = {std::wstring(scheme, uc.dwSchemeLength), std::wstring(host, uc.dwHostNameLength),
         std::wstring(user, uc.dwUserNameLength),  std::wstring(password, uc.dwPasswordLength),
         std::wstring(path, uc.dwUrlPathLength),   want_extra ? std::wstring(extra, uc.dwExtraInfoLength) : L"",
         uc.nScheme,                               uc.nPort};
  return true;
}

TEST(WinHttpCrackUrl, SplitsUrls) {
  struct Case {
    std::wstring url;
    bool want_extra;
    Cracked want;
  };
  // The rows fix these rules: the case of scheme and host is kept, a missing or empty port gives
  // 80 or 443, an IPv6 host keeps its brackets, and a URL without a path yields an empty one, not
  // "/".
  const Case cases[] = {
      {L"http://server/hv/a?b=1", false, {L"http", L"server", L"", L"", L"/hv/a?b=1", L"", 1, 80}},
      {L"http://server/hv/a?b=1", true, {L"http", L"server", L"", L"", L"/hv/a", L"?b=1", 1, 80}},
      {L"HTTPS://Server:8443/x", false, {L"HTTPS", L"Server", L"", L"", L"/x", L"", 2, 8443}},
      {L"https://h", false, {L"https", L"h", L"", L"", L"", L"", 2, 443}},
      {L"http://u:p@h:81/p#frag", true, {L"http", L"h", L"u", L"p", L"/p", L"#frag", 1, 81}},
      {L"http://[::1]:8080/v6", false, {L"http", L"[::1]", L"", L"", L"/v6", L"", 1, 8080}},
      {L"http://h:/p", false, {L"http", L"h", L"", L"", L"/p", L"", 1, 80}},
  };
  for (const Case& c : cases) {
    Cracked got;
    ASSERT_TRUE(Crack(c.url, got, c.want_extra)) << c.url.size() << " " << LastError();
    EXPECT_EQ(got.scheme, c.want.scheme);
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.extra, c.want.extra);
    EXPECT_EQ(got.n_scheme, c.want.n_scheme);
    EXPECT_EQ(got.port, c.want.port);
  }
}

TEST(WinHttpCrackUrl, RefusesWhatIsNotAnHttpUrl) {
  struct Case {
    std::wstring url;
    DWORD error;
  };
  // An unknown or missing scheme has its own error; damage after "http:" is an invalid URL. 65536
  // is one more than a port can hold.
  const Case cases[] = {
      {L"ftp://h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME}, {L"h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {L"http:/h/x", ERROR_WINHTTP_INVALID_URL},          {L"http:///x", ERROR_WINHTTP_INVALID_URL},
      {L"http://h:80a/x", ERROR_WINHTTP_INVALID_URL},     {L"http://h:65536/x", ERROR_WINHTTP_INVALID_URL},
      {L"http://[::1/x", ERROR_WINHTTP_INVALID_URL},
  };
  for (const Case& c : cases) {
    Cracked got;
    EXPECT_FALSE(Crack(c.url, got, false));
    EXPECT_EQ(LastError(), c.error);
  }
}

TEST(WinHttpCrackUrl, PointsIntoTheUrlOrReportsTheSizeNeeded) {
  const wchar_t* url = L"http://server:81/path?q";
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwHostNameLength = 1;  // asked for, no buffer: a pointer into the URL
  uc.dwUrlPathLength = 1;
  ASSERT_TRUE(WinHttpCrackUrl(url, 0, 0, &uc));
  EXPECT_EQ(std::wstring(uc.lpszHostName, uc.dwHostNameLength), L"server");
  EXPECT_EQ(uc.lpszHostName, url + 7);
  EXPECT_EQ(std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength), L"/path?q");
  EXPECT_EQ(uc.lpszScheme, nullptr);  // not asked for

  wchar_t tiny[4];
  URL_COMPONENTS small{};
  small.dwStructSize = sizeof small;
  small.lpszHostName = tiny;
  small.dwHostNameLength = 4;
  EXPECT_FALSE(WinHttpCrackUrl(url, 0, 0, &small));
  EXPECT_EQ(LastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small.dwHostNameLength, 7u);  // "server" and its terminator

  // A length limits the URL; a wrong structure size is refused.
  URL_COMPONENTS part{};
  part.dwStructSize = sizeof part;
  part.dwUrlPathLength = 1;
  ASSERT_TRUE(WinHttpCrackUrl(url, 21, 0, &part));
  EXPECT_EQ(std::wstring(part.lpszUrlPath, part.dwUrlPathLength), L"/path");
  part.dwStructSize = 8;
  EXPECT_FALSE(WinHttpCrackUrl(url, 0, 0, &part));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
}
}  // namespace
