// The requests of the client's server, repository, connection and catalog
// objects that need a login:
//
//   GET /hv/+HV/sess/cur        the caller's own session: a multistatus of
//                               one response with the session number, the
//                               account's name and SID, and the client's
//                               host name and user agent as this request
//                               names them, its login time and last
//                               activity (the engine keeps no shared
//                               switch per session)
//   XREPORT|GET /hv/+HV/sess    every live session: HV:col of HV:sess rows
//                               (number, account name and SID, the
//                               client's host and user agent as its login
//                               named them, login time, last activity)
//   GET /hv/+HV/sess/<n>        one of them, as a multistatus like "cur"
//   POST /hv/+HV/terminate/<n>  ends session n: the caller's own, or, for an
//                               administrator, anyone's (403 otherwise;
//                               404 C004234D for no such live session)
//   GET /hv/+HV/catalog         the repository's full-text catalog: an
//   PUT /hv/+HV/catalog         HV:catalog element with its path, name,
//   DELETE /hv/+HV/catalog      port, server and whether it exists; PUT
//   POST /hv/+HV/catalog/attach creates it from the body's settings,
//   POST /hv/+HV/catalog/detach attach takes the body's path, delete and
//                               detach leave it absent
//
// The catalog of a repository is kept in the database folder as the file
// "catalog-<repository id>" (written to a temporary file, flushed and
// renamed into place, so an acknowledged change survives a kill).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "../reply_trees.h"
#include "wire/prop_val_reader.h"
#include "localengine/engine.h"
#include "localengine/sessions.h"
#include "wire/xml_reply_writer.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// What the engine knows of a session, as the properties of its element.
std::vector<PropVal> SessionProperties(Engine& engine, const Session& session) {
  std::vector<PropVal> out;
  out.push_back(Int32Property(L"HV:sessid", session.number));
  out.push_back(TextProperty(L"HV:username", session.accountName));
  out.push_back(TextProperty(L"HV:sid", engine.AccountSid(session.account)));
  if (!session.hostName.empty()) out.push_back(TextProperty(L"HV:hostname", session.hostName));
  if (!session.userAgent.empty()) out.push_back(TextProperty(L"HV:useragent", session.userAgent));
  out.push_back(DateProperty(L"HV:logintime", session.loginTime));
  out.push_back(DateProperty(L"HV:lastact", session.LastActivity()));
  return out;
}

Reply OneSession(Call& call, const Session& session, const std::string& href) {
  repoclient::wireformat::MultistatusResponse response;
  response.href = Wide(href);
  response.properties = SessionProperties(call.engine, session);
  Reply r;
  r.status = 207;
  r.Set("Content-Type", "text/xml; charset=utf-8");
  r.body = XmlDocument(repoclient::wireformat::MultistatusTree({response}));
  return r;
}

Reply CurrentSession(Call& call) {
  Session session = *call.session;
  // The client names itself on each request too; those names win.
  if (std::optional<std::string_view> host = call.request.Header("X-HV-Hostname")) session.hostName = *host;
  if (std::optional<std::string_view> agent = call.request.Header("User-Agent")) session.userAgent = *agent;
  return OneSession(call, session, "/hv/+HV/sess/cur");
}

// The session number that ends the request's path ("/+HV/sess/12").
std::optional<int32_t> SessionNumber(const Request& request, std::string_view prefix) {
  std::string_view rest = std::string_view(request.path).substr(prefix.size());
  if (rest.empty() || rest.size() > 10) return std::nullopt;
  int64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

Reply AllSessions(Call& call) {
  PropVal list = Element(L"HV:col");
  for (const Session& session : call.engine.sessions().Live()) {
    PropVal row = Element(L"HV:sess");
    for (PropVal& p : SessionProperties(call.engine, session)) row.AddChild(std::move(p));
    list.AddChild(std::move(row));
  }
  return Reply::Xml(200, XmlDocument(list));
}

Reply SessionByNumber(Call& call) {
  std::optional<int32_t> number = SessionNumber(call.request, "/+HV/sess/");
  std::optional<Session> session = number ? call.engine.sessions().ByNumber(*number) : std::nullopt;
  if (!session) return Reply::Error(404, codes::kInvalidSession);
  return OneSession(call, *session, "/hv/+HV/sess/" + std::to_string(*number));
}

// Ends a session: the caller's own, or, for an administrator, anyone's.
Reply TerminateSession(Call& call) {
  std::optional<int32_t> number = SessionNumber(call.request, "/+HV/terminate/");
  std::optional<Session> session = number ? call.engine.sessions().ByNumber(*number) : std::nullopt;
  if (!session) return Reply::Error(404, codes::kInvalidSession);
  if (session->number != call.session->number && !call.session->administrator)
    return Reply::Error(403, codes::kAccessDenied);
  if (!call.engine.sessions().EndNumber(*number)) return Reply::Error(404, codes::kInvalidSession);
  Reply r;
  r.status = 200;
  r.Set("Content-Type", "text/plain");
  return r;
}

struct CatalogState {
  std::string path, name, port, server;
  bool exists = false;
};

std::mutex& CatalogLock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path CatalogFile(Call& call) {
  return call.engine.store().folder() / ("catalog-" + std::to_string(call.session->repository));
}

CatalogState LoadCatalog(Call& call) {
  CatalogState state;
  std::ifstream in(CatalogFile(call));
  std::string exists;
  if (std::getline(in, exists) && std::getline(in, state.path) && std::getline(in, state.name) &&
      std::getline(in, state.port) && std::getline(in, state.server))
    state.exists = exists == "1";
  return state;
}

bool StoreCatalog(Call& call, const CatalogState& state) {
  std::filesystem::path target = CatalogFile(call);
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  std::string text = std::string(state.exists ? "1" : "0") + "\n" + state.path + "\n" + state.name + "\n" +
                     state.port + "\n" + state.server + "\n";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && std::rename(temporary.c_str(), target.c_str()) == 0;
}

// The texts of a line field keep no line break.
std::string Line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// The request body's HV:catalog element, or none.
std::shared_ptr<PropVal> CatalogBody(const Request& request) {
  if (request.body.empty()) return nullptr;
  try {
    repoclient::PropValReader reader;
    reader.Parse(request.body.data(), request.body.size());
    reader.Finish();
    std::shared_ptr<PropVal> root = reader.GetResult();
    return root && root->id == 100879 ? root : nullptr;
  } catch (...) {
    return nullptr;
  }
}

std::string ChildText(const PropVal& root, ULONG id) {
  size_t at = 0;
  if (!root.FindChild(id, &at)) return std::string();
  const VARIANT& v = (*root.children)[at].value;
  return v.vt == VT_BSTR && v.bstrVal != nullptr ? Line(Utf8(v.bstrVal)) : std::string();
}

Reply CatalogReply(const CatalogState& state) {
  PropVal root = Element(L"HV:catalog");
  root.AddChild(TextProperty(L"HV:catalog-path", state.path));
  root.AddChild(TextProperty(L"HV:catalog-name", state.name));
  root.AddChild(TextProperty(L"HV:catalog-port", state.port));
  root.AddChild(TextProperty(L"HV:catalog-server", state.server));
  root.AddChild(BoolProperty(L"HV:catalog-exists", state.exists));
  return Reply::Xml(200, XmlDocument(root));
}

// Runs one catalog change under the lock: `change` edits the state (false:
// the request is refused), which is stored before the reply goes out.
template <class Change>
Reply ChangeCatalog(Call& call, Change&& change) {
  std::lock_guard<std::mutex> hold(CatalogLock());
  CatalogState state = LoadCatalog(call);
  if (!change(state)) return Reply::Error(400, codes::kInvalidOperation);
  if (!StoreCatalog(call, state)) return Reply::Error(500, codes::kDatabaseError);
  return CatalogReply(state);
}

Reply GetCatalog(Call& call) {
  std::lock_guard<std::mutex> hold(CatalogLock());
  return CatalogReply(LoadCatalog(call));
}

Reply CreateCatalog(Call& call) {
  std::shared_ptr<PropVal> body = CatalogBody(call.request);
  return ChangeCatalog(call, [&](CatalogState& state) {
    if (!body) return false;
    state.name = ChildText(*body, 100881);
    state.path = ChildText(*body, 100880);
    state.port = ChildText(*body, 100882);
    state.server = ChildText(*body, 100883);
    state.exists = true;
    return true;
  });
}

Reply AttachCatalog(Call& call) {
  std::shared_ptr<PropVal> body = CatalogBody(call.request);
  return ChangeCatalog(call, [&](CatalogState& state) {
    if (!body) return false;
    state.path = ChildText(*body, 100880);
    state.exists = true;
    return true;
  });
}

Reply RemoveCatalog(Call& call) {
  return ChangeCatalog(call, [](CatalogState& state) {
    state.exists = false;
    return true;
  });
}

}  // namespace

LOCALENGINE_HANDLERS(servers_and_repositories) {
  router.Add("GET", "/+HV/sess/cur", Needs().NoEntryRights(), CurrentSession);
  router.Add("XREPORT", "/+HV/sess", Needs().NoEntryRights(), AllSessions);
  router.Add("GET", "/+HV/sess", Needs().NoEntryRights(), AllSessions);
  router.Add("GET", "/+HV/sess/*", Needs().NoEntryRights(), SessionByNumber);
  // Anyone's own; another's needs an administrator (the handler tells).
  router.Add("POST", "/+HV/terminate/*", Needs().NoEntryRights(), TerminateSession);
  router.Add("GET", "/+HV/catalog", Needs().NoEntryRights(), GetCatalog);
  router.Add("PUT", "/+HV/catalog", Access::kAdministrator, CreateCatalog);
  router.Add("DELETE", "/+HV/catalog", Access::kAdministrator, RemoveCatalog);
  router.Add("POST", "/+HV/catalog/attach", Access::kAdministrator, AttachCatalog);
  router.Add("POST", "/+HV/catalog/detach", Access::kAdministrator, RemoveCatalog);
}

}  // namespace localengine
