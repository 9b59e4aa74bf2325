// Names that hold what a URL escapes or SQL quotes (a space, a quote, a
// percent sign, letters beyond ASCII, 255 characters): the caller's own
// rights of entries of each name, a folder and a document in it, are read
// as every other property is, by the administrator and by a plain
// account; so are the attributes of an account of each name.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

// The request target of a repository path, escaped as the client escapes
// it: every byte but letters, digits and "-_.~/" as "%XX".
std::string Target(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "/hv";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const std::string kNames[] = {"Scanned page", "it's", "say \"so\"", "100%", "a%20b", "x'; DROP TABLE entries; --",
                              "\xC3\x9C" "bersicht \xE2\x82\xAC", std::string(255, 'n')};

class EntryNames : public AccountsEngineTest {
 protected:
  RawReply Send(const std::string& cookie, const std::string& verb, const std::string& path,
                const std::string& headers = "", const std::string& body = "") {
    std::string type = body.empty() ? "" : "Content-Type: text/xml\r\n";
    return Exchange(port, verb + " " + Target(path) + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n" + headers +
                              type + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

TEST_F(EntryNames, OwnRightsOfEveryNameAreRead) {
  const std::string propfind =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:current-user-privilege-set/>"
      "</D:prop></D:propfind>";
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string folder = "/" + name, document = folder + "/" + name;
    for (const auto& [path, kind] : {std::pair{folder, "folder"}, std::pair{document, "document"}}) {
      RawReply made = Send(admin, "LOCK", path, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
      ASSERT_EQ(made.status, 200) << made.head << made.body;
      ASSERT_EQ(Send(admin, "UNLOCK", path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
    }
    for (const std::string& cookie : {admin, bob_}) {
      for (const std::string& path : {folder, document}) {
        RawReply rights = Send(cookie, "PROPFIND", path, "Depth: 0\r\n", propfind);
        EXPECT_EQ(rights.status, 207) << path << "\n" << rights.head << rights.body;
        EXPECT_NE(rights.body.find("<D:read/>"), std::string::npos) << rights.body;
      }
    }
  }
}

TEST_F(EntryNames, AttributesOfAnAccountOfEveryNameAreRead) {
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    engine->store().AddAccount(name, "pl4in", false, "", 1000);
    RawReply read = Send(admin, "PROPFIND", "/+HV/trustee/" + name, "Depth: 0\r\n");
    EXPECT_EQ(read.status, 207) << read.head << read.body;
  }
}

}  // namespace
}  // namespace localengine::testing
