#include "localengine/router.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "localengine/engine.h"
#include "localengine/rights.h"
#include "http_request.h"

namespace localengine {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// A request's path lower-cased into the thread's own buffer, which keeps
// its room from request to request (Admit and Route run on the
// connection's thread, never within a handler).
const std::string& LoweredPath(std::string_view path) {
  thread_local std::string lowered;
  lowered.assign(path);
  for (char& c : lowered) c = Lower(c);
  return lowered;
}

struct Registered {
  const char* subsystem;
  void (*add)(Router&);
};

// A prefix route serves entry paths: without rights of its own stated, it
// needs the read right on the entry its path names.
Needs EntryRouteNeeds(Needs needs) {
  if (!needs.rights.stated) needs.rights.entry = rights::kRead;
  return needs;
}

std::vector<Registered>& Registrations() {
  static std::vector<Registered> all;
  return all;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The caller's session, copied into the thread's own: its texts reuse the
// room the last request's took (a connection keeps its thread).  Admit
// and Route do not run within a handler, so one per thread serves both.
Session& CallerSession() {
  thread_local Session session;
  return session;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const HeaderField& h : headers)
    if (EqualsIgnoringCase(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  std::optional<std::string_view> value = CookieValue(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string_view> Request::CookieValue(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (!EqualsIgnoringCase(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == name) return Trim(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

Reply& Reply::Set(std::string name, std::string value) {
  for (HeaderField& h : headers)
    if (EqualsIgnoringCase(h.name, name)) {
      h.value = std::move(value);
      return *this;
    }
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Reply::Header(std::string_view name) const {
  for (const HeaderField& h : headers)
    if (EqualsIgnoringCase(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Reply Reply::Error(int status, uint32_t serverCode) {
  Reply r;
  r.status = status;
  char code[16];
  std::snprintf(code, sizeof code, "%08X", serverCode);
  r.Set("X-HV-ErrorCode", code);
  r.Set("Content-Type", "text/plain");
  return r;
}

Reply Reply::Xml(int status, std::string document) {
  Reply r;
  r.status = status;
  // Exactly this type: the client reads a non-multistatus reply as XML only
  // when the type carries no parameter.
  r.Set("Content-Type", "application/xml");
  r.body = std::move(document);
  return r;
}

HandlerRegistration::HandlerRegistration(const char* subsystem, void (*add)(Router&)) {
  Registrations().push_back({subsystem, add});
}

Router Router::WithAllHandlers() {
  Router router;
  for (const Registered& r : Registrations()) r.add(router);
  return router;
}

void Router::Add(std::string verb, std::string path, Needs needs, Handler handler) {
  // A path ending in "/*" takes the paths below it: a prefix route.
  if (path.size() > 1 && path.compare(path.size() - 2, 2, "/*") == 0) {
    path.pop_back();
    AddPrefix(std::move(verb), std::move(path), needs, std::move(handler));
    return;
  }
  routes_[Lowered(path)][std::move(verb)] = Route_{needs, std::move(handler)};
}

void Router::AddPrefix(std::string verb, std::string prefix, Needs needs, Handler handler) {
  std::string lowered = Lowered(prefix);
  Route_ route{EntryRouteNeeds(needs), std::move(handler)};
  std::vector<PrefixRoute>& same = byVerb_[std::move(verb)].prefixes;
  auto known = std::find_if(same.begin(), same.end(), [&](const PrefixRoute& p) { return p.prefix == lowered; });
  if (known != same.end())
    known->route = std::move(route);
  else
    same.push_back({std::move(lowered), std::move(route)});
}

void Router::AddPrefixWhen(std::string verb, std::string prefix, Needs needs, Predicate when, Handler handler) {
  byVerb_[std::move(verb)].guarded.push_back(
      {Lowered(prefix), std::move(when), Route_{EntryRouteNeeds(needs), std::move(handler)}});
}

void Router::Intercept(std::string verb, std::string prefix, Interceptor interceptor) {
  byVerb_[std::move(verb)].interceptors.push_back({Lowered(prefix), std::move(interceptor)});
}

std::vector<RouteRow> Router::Table() const {
  std::vector<RouteRow> rows;
  for (const auto& [path, verbs] : routes_)
    for (const auto& [verb, route] : verbs) rows.push_back({verb, path, RouteRow::Kind::kPath, route.needs});
  for (const auto& [verb, routes] : byVerb_)
    for (const PrefixRoute& p : routes.prefixes) rows.push_back({verb, p.prefix, RouteRow::Kind::kPrefix, p.route.needs});
  for (const auto& [verb, routes] : byVerb_)
    for (const GuardedRoute& g : routes.guarded) rows.push_back({verb, g.prefix, RouteRow::Kind::kGuarded, g.route.needs});
  return rows;
}

Router::Found Router::Find(const Request& request, const std::string& lowered, const repoclient::PropVal* xml,
                           bool withBody) const {
  Found found;
  auto byPath = routes_.find(lowered);
  if (byPath != routes_.end()) found.path = &byPath->second;
  if (found.path != nullptr) {
    auto route = found.path->find(request.verb);
    if (route != found.path->end()) {
      found.route = &route->second;
      if (!withBody) found.candidates.push_back(found.route);
      return found;
    }
  }
  auto verb = byVerb_.find(request.verb);
  if (verb != byVerb_.end()) {
    size_t longest = 0;
    for (const PrefixRoute& p : verb->second.prefixes) {
      if (lowered.compare(0, p.prefix.size(), p.prefix) != 0) continue;
      if (!withBody) found.candidates.push_back(&p.route);
      if (p.prefix.size() < longest) continue;
      found.prefix = &p.route;
      longest = p.prefix.size();
    }
    size_t guardedLongest = 0;
    for (const GuardedRoute& guarded : verb->second.guarded) {
      if (lowered.compare(0, guarded.prefix.size(), guarded.prefix) != 0) continue;
      if (!withBody) {
        found.candidates.push_back(&guarded.route);
        continue;
      }
      if (guarded.prefix.size() < guardedLongest || !guarded.when(request, xml)) continue;
      found.prefix = &guarded.route;
      guardedLongest = guarded.prefix.size();
    }
  }
  // Without any session cookie the repository's tree is not there to see:
  // such a request meets the router's answer for an unknown path.
  if (found.path == nullptr && !request.CookieValue("sesstoken")) {
    found.prefix = nullptr;
    found.candidates.clear();
  }
  return found;
}

std::optional<Reply> Router::Check(Engine& engine, const Request& request, Access access, Session& session) const {
  if (access == Access::kAnyone) return std::nullopt;
  std::optional<std::string_view> token = request.CookieValue("sesstoken");
  SessionTable::Found found = token ? engine.sessions().Touch(*token, &session) : SessionTable::Found::kUnknown;
  if (found == SessionTable::Found::kGone) return Reply::Error(401, codes::kSessionGone);
  if (found == SessionTable::Found::kUnknown) {
    // No login (or one this engine does not know): the client logs in
    // again and repeats the request.
    Reply r;
    r.status = 401;
    r.Set("WWW-Authenticate", engine.negotiate() ? "Negotiate" : "Basic realm=\"Halvorn\"");
    r.Set("Content-Type", "text/plain");
    return r;
  }
  if (access == Access::kAdministrator && !session.administrator) return Reply::Error(403, codes::kAccessDenied);
  return std::nullopt;
}

Admission Router::Admit(Engine& engine, const Request& head) const {
  Admission admission;
  const Found found = Find(head, LoweredPath(head.path), nullptr, false);
  if (found.candidates.empty()) {
    admission.refusal = NoRoute(found);
    return admission;
  }
  // The least any of the routes it may reach demands; Route checks the
  // one it takes.
  Access least = Access::kAdministrator;
  admission.xmlBody = 0;
  admission.body = kAnonymousBodyBytes;
  for (const Route_* route : found.candidates) {
    least = std::min(least, route->needs.access);
    admission.xmlBody = std::max(admission.xmlBody, route->needs.xmlBody);
    if (route->needs.access != Access::kAnyone) admission.body = UINT64_MAX;
  }
  Session& session = CallerSession();
  admission.refusal = Check(engine, head, least, session);
  if (admission.refusal || least == Access::kAnyone) return admission;
  // The rights on the entries the head names (the path, "Destination",
  // the kind to create) are known before the body: a caller the route does
  // not admit is refused before its body is read.  A body that is not XML
  // is never read as a tree, so the route is the one Route takes; for an
  // XML body the caller is refused when none of the routes admits it
  // (the rights of a route that reads them off the body wait for it).
  Call call{engine, head, &session, nullptr};
  if (!HasXmlType(head)) {
    const Found exact = Find(head, LoweredPath(head.path), nullptr, true);
    const Route_* route = exact.prefix != nullptr ? exact.prefix : exact.route;
    if (route != nullptr && route->needs.access != Access::kAnyone && route->needs.rights.rightsOf == nullptr)
      admission.refusal = EntryRightsRefusal(call, route->needs.rights);
    return admission;
  }
  std::optional<Reply> refused;
  for (const Route_* route : found.candidates) {
    // A route whose rights depend on what the body changes is decided
    // once the body is read.
    if (route->needs.access == Access::kAnyone || route->needs.rights.rightsOf != nullptr) return admission;
    std::optional<Reply> refusal = EntryRightsRefusal(call, route->needs.rights);
    if (!refusal) return admission;
    if (!refused) refused = std::move(refusal);
  }
  admission.refusal = std::move(refused);
  return admission;
}

Reply Router::NoRoute(const Found& found) const {
  if (found.path == nullptr) return Reply::Error(404, codes::kEntryNotFound);
  Reply r = Reply::Error(405, codes::kInvalidOperation);
  std::string allow;
  for (const auto& [verb, route] : *found.path) allow += (allow.empty() ? "" : ", ") + verb;
  r.Set("Allow", allow);
  return r;
}

Reply Router::Route(Engine& engine, const Request& request, std::shared_ptr<repoclient::PropVal> xml) const {
  const std::string& lowered = LoweredPath(request.path);
  const Found found = Find(request, lowered, xml.get(), true);
  const Route_* route = found.prefix != nullptr ? found.prefix : found.route;
  if (route == nullptr) return NoRoute(found);
  Call call{engine, request, nullptr, std::move(xml)};
  Session& session = CallerSession();
  if (std::optional<Reply> refused = Check(engine, request, route->needs.access, session)) return std::move(*refused);
  if (route->needs.access != Access::kAnyone) {
    call.session = &session;
    if (std::optional<Reply> refused = EntryRightsRefusal(call, route->needs.rights)) return std::move(*refused);
    if (auto verb = byVerb_.find(request.verb); verb != byVerb_.end())
      for (const Intercepted& i : verb->second.interceptors) {
        if (lowered.compare(0, i.prefix.size(), i.prefix) != 0) continue;
        if (std::optional<Reply> answer = i.interceptor(call)) return std::move(*answer);
      }
  }
  return route->handler(call);
}

}  // namespace localengine
