// The server's and the repositories' descriptions, asked for without a
// login (the client asks them on sessions it never logs in):
//
//   XREPORT (or GET) /hv/+HV/serverinfo      HV:server: version and ports
//   XREPORT (or GET) /hv/+HV/repositoryinfo  HV:repository of the one named
//                                            in "X-HV-Repository"
//   XREPORT (or GET) /hv/+HV/repositories    HV:col of HV:repository names
#include "../reply_trees.h"
#include "localengine/engine.h"
#include "../notify_server.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr const char* kVersion = "8.0.0";

Reply ServerInfo(Call& call) {
  PropVal root = Element(L"HV:server");
  root.AddChild(TextProperty(L"HV:version", kVersion));
  root.AddChild(Int32Property(L"HV:listenport", call.request.localPort));
  root.AddChild(Int32Property(L"HV:notificationport", NotificationPort(call.engine)));
  root.AddChild(Int32Property(L"HV:hvapiport", 0));
  root.AddChild(TextProperty(L"HV:accesslogpath", ""));
  root.AddChild(TextProperty(L"HV:accesslogformat", ""));
  std::vector<Repository> all = call.engine.store().Repositories();
  root.AddChild(TextProperty(L"HV:defaultrepository", all.empty() ? "" : all.front().name));
  return Reply::Xml(200, XmlDocument(root));
}

Reply RepositoryInfo(Call& call) {
  std::optional<std::string_view> name = call.request.Header("X-HV-Repository");
  std::optional<Repository> repository;
  if (name) repository = call.engine.store().FindRepository(std::string(*name));
  if (!repository) return Reply::Error(404, codes::kUnknownRepository);
  const std::string folder = call.engine.store().folder().string();
  PropVal root = Element(L"HV:repository");
  root.AddChild(TextProperty(L"HV:repositorypath", folder));
  root.AddChild(TextProperty(L"HV:accesslogpath", ""));
  root.AddChild(TextProperty(L"HV:accesslogformat", ""));
  root.AddChild(TextProperty(L"HV:dbmstype", "SQLite"));
  root.AddChild(TextProperty(L"HV:uuid", repository->guid));
  root.AddChild(TextProperty(L"HV:auditlogdir", ""));
  root.AddChild(TextProperty(L"HV:auditlogarchivedir", ""));
  root.AddChild(BoolProperty(L"HV:automount", true));
  return Reply::Xml(200, XmlDocument(root));
}

Reply Repositories(Call& call) {
  PropVal root = Element(L"HV:col");
  for (const Repository& r : call.engine.store().Repositories()) {
    PropVal item = Element(L"HV:repository");
    item.AddChild(TextProperty(L"HV:name", r.name));
    root.AddChild(item);
  }
  return Reply::Xml(200, XmlDocument(root));
}

}  // namespace

LOCALENGINE_HANDLERS(repository) {
  for (const char* verb : {"XREPORT", "GET"}) {
    router.Add(verb, "/+HV/serverinfo", Access::kAnyone, ServerInfo);
    router.Add(verb, "/+HV/repositoryinfo", Access::kAnyone, RepositoryInfo);
    router.Add(verb, "/+HV/repositories", Access::kAnyone, Repositories);
  }
}

}  // namespace localengine
