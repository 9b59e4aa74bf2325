// The fixture of the tests of the requests the tag and field data classes
// send (the shared logged-in session with the tag classes installed) and
// the reply builders they share.
#pragma once

#include "../../entries/tests/wire_test_support.h"
#include "metadata/tag.h"

namespace repoclient::testing {

inline constexpr const char* kXmlHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
inline constexpr const char* kNamespaces = "xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

// An XML reply of `element`, with the namespaces declared on its first tag.
inline Response Xml(const std::string& element) {
  std::string body = std::string(kXmlHead) + element;
  size_t space = body.find_first_of(" />", std::string(kXmlHead).size() + 1);
  body.insert(space, std::string(" ") + kNamespaces);
  return Branded(200).Header("Content-Type", "application/xml").Body(body);
}

inline std::string TagXml(LONG id, const char* name, bool secure = false) {
  return "<HV:tag HV:id=\"" + std::to_string(id) + "\" HV:name=\"" + name + "\"><HV:descrip>about " + name +
         "</HV:descrip><HV:secure>" + (secure ? "1" : "0") + "</HV:secure></HV:tag>";
}

// The logged-in session with the tag classes installed; a request the
// test scripts no reply for is answered 200.
template <class Repository = hv::test::Database>
class WireFixture : public LoggedInWireTest<Repository> {
 protected:
  using Base = LoggedInWireTest<Repository>;
  WireFixture() : Base(L"tags-test") {}

  void SetUp() override {
    InstallTagFactories();
    ASSERT_NO_FATAL_FAILURE(Base::SetUp());
    this->server.SetFallback([](const RecordedRequest&) { return Branded(200); });
  }
  // The requests since the last call.
  std::vector<RecordedRequest> Sent() {
    std::vector<RecordedRequest> all = this->server.Requests();
    std::vector<RecordedRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  CComQIPtr<IHVFolder> folder;
  size_t seen = 1;  // the login
};

}  // namespace repoclient::testing
