// Shared pieces of the server-room tests: XML replies as the repository
// server sends them, the per-user port settings pointed at test servers,
// and a scripted directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_server.h"
#include "wire/property_dictionary.h"
#include "server/directory_provider.h"
#include "winreg.h"

namespace repoclient::testing {

inline const std::string kHvNamespace = "http://www.halvorn.com/namespaces/cr/";

// A 200 reply whose body is one HV element `root` holding `inner`.
inline hv::test::Response XmlReply(const std::string& root, const std::string& inner) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><HV:" + root + " xmlns:HV=\"" + kHvNamespace + "\">" +
                     inner + "</HV:" + root + ">";
  return hv::test::Response::Status(200)
      .Header("Server", "Halvorn/8.0.1")
      .Header("Content-Type", "application/xml")
      .Body(body);
}

// A server error reply carrying `code` in X-HV-ErrorCode.
inline hv::test::Response ErrorReply(const std::string& hexCode) {
  return hv::test::Response::Status(500)
      .Header("Server", "Halvorn/8.0.1")
      .Header("X-HV-ErrorCode", hexCode)
      .Header("Content-Type", "text/plain")
      .Body("");
}

// The request's path with its %XX escapes decoded ("/hv/+HV/serverinfo").
inline std::string DecodedPath(const hv::test::RecordedRequest& request) {
  std::string out;
  const std::string& p = request.path;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      out += static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

// Answers each request whose decoded path is `path` with `reply`, anything
// else with 404.
inline hv::test::Responder AnswerPath(std::string verb, std::string path, hv::test::Response reply) {
  return [=](const hv::test::RecordedRequest& r) {
    if (r.verb == verb && DecodedPath(r) == path) return reply;
    return hv::test::Response::Status(404).Header("Server", "Halvorn/8.0.1");
  };
}

inline std::string RepositoryList(const std::vector<std::string>& names) {
  std::string inner;
  for (const std::string& n : names) inner += "<HV:repository><HV:name>" + n + "</HV:name></HV:repository>";
  return inner;
}

inline void SetUserDword(const wchar_t* key, const wchar_t* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(k);
}

inline void SetUserString(const wchar_t* key, const std::wstring& name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

inline constexpr wchar_t kPortsKey[] = L"Software\\Halvorn\\Rirori8\\Profile\\Ports";
inline constexpr wchar_t kOptionsKey[] = L"Software\\Halvorn\\Rirori8\\Profile\\Options";
inline constexpr wchar_t kIpDatabaseKey[] = L"Software\\Halvorn\\Rirori8\\Profile\\IPDatabase";

// The default ports of a server pointed at test ports: HTTP and the
// alternative HTTP port.
inline void PointPortsAt(uint16_t http, uint16_t alternate) {
  SetUserDword(kPortsKey, L"HTTP", http);
  SetUserDword(kPortsKey, L"AlternateHTTP", alternate);
}

// A directory that answers the rows (or the failure) a test gives.
class ScriptedDirectory : public DirectoryProvider {
 public:
  HRESULT SearchServicePoints(const std::wstring& keyword, std::vector<DirectoryServicePoint>& rows) override {
    searchedKeyword = keyword;
    rows = this->rows;
    return result;
  }
  HRESULT result = S_OK;
  std::vector<DirectoryServicePoint> rows;
  std::wstring searchedKeyword;
};

// Installs a directory for one test and removes it again.
class DirectoryScope {
 public:
  explicit DirectoryScope(std::shared_ptr<DirectoryProvider> provider) { SetDirectoryProvider(std::move(provider)); }
  ~DirectoryScope() { SetDirectoryProvider(nullptr); }
};

inline DirectoryServicePoint ServicePoint(const std::wstring& host, const std::wstring& binding,
                                          const std::wstring& className = L"HalvornServer") {
  DirectoryServicePoint p;
  p.serviceClassName = className;
  p.serviceDnsName = host;
  p.serviceBindingInformation = binding;
  return p;
}

// Every test gets its own registry and the property dictionary.
class ServerRoomTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializePropertyMap(); }
  hv::test::ScopedRegistry registry;
};

}  // namespace repoclient::testing
