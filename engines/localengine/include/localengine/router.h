// The engine's requests, replies and router.
//
// A Request is what the HTTP layer read (verb and target as sent, the
// decoded path below "/hv", the headers in order, the body in memory or in
// a file); a Reply is what goes back.  The Router finds the handler of a
// verb and path and checks, before calling it, what the route demands: a
// live session ("sesstoken" cookie) for Access::kSession routes, an
// administrator's for Access::kAdministrator ones.  The router's table is
// the one list of routes and the rights they need: each handler file
// declares its routes' needs where it registers them.
//
// Each subsystem keeps its handlers in one file under src/handlers/ and
// registers them with one line there:
//
//   LOCALENGINE_HANDLERS(session) {
//     router.Add("OPTIONS", "/", Access::kSession, Ping);
//   }
//
// Adding a subsystem is adding its file; no list elsewhere changes.
//
// A body with an XML content type ("text/xml", "application/xml") is read
// with the client's XML reader before routing (no DTD, no entities); a body
// that is not well-formed gets 400 with "Operation or command invalid ...".
//
// A route path ending in "/*" ("/+HV/op/*") takes every path below it
// that has no route of its own.
//
// Paths compare without regard to ASCII case; verbs exactly.  A path the
// router does not know gets 404 with the server code "Entry not found."; a
// known path with another verb gets 405 with "Operation or command invalid
// for the requested type of object."
//
// Thread safety: Add only during start-up; Route from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace repoclient {
class PropVal;
}

namespace localengine {

class Engine;
struct Call;
struct Session;
struct Repository;
struct ConnectionState;

struct HeaderField {
  std::string name;
  std::string value;
};

struct Request {
  std::string verb;    // as sent
  std::string target;  // as sent
  std::string path;    // decoded, below "/hv": "/" or "/+HV/repositoryinfo"
  std::string query;   // after '?', not decoded
  std::vector<HeaderField> headers;
  std::string body;                // a body small enough to be kept in memory
  std::filesystem::path bodyFile;  // a larger body, streamed to this file
  std::string bodyDigest;          // that file's SHA-256 (hex), taken as it arrived; empty: not known
  uint64_t bodyLength = 0;
  bool secure = false;
  std::string localAddress;  // where the request arrived ("127.0.0.1")
  std::string peerAddress;   // where it came from
  uint16_t localPort = 0;
  ConnectionState* connection = nullptr;  // per-connection state; null outside a connection

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> Header(std::string_view name) const;
  // The value of cookie `name` in the Cookie headers.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The same, as a view into the request's header (no copy).
  std::optional<std::string_view> CookieValue(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  std::filesystem::path bodyFile;  // sent instead of `body` when set
  bool close = false;              // close the connection after this reply

  Reply& Set(std::string name, std::string value);
  std::optional<std::string_view> Header(std::string_view name) const;

  // The server's error reply: the status and "X-HV-ErrorCode" with the
  // server code in hexadecimal.
  static Reply Error(int status, uint32_t serverCode);
  // An XML body (a PropVal tree written by the reply writer) with the
  // content type the client reads as XML.
  static Reply Xml(int status, std::string document);
};

// Server codes the engine answers with.
namespace codes {
inline constexpr uint32_t kInvalidOperation = 0xC0042328;   // "Operation or command invalid ..."
inline constexpr uint32_t kEntryNotFound = 0xC0042329;      // "Entry not found."
inline constexpr uint32_t kDatabaseError = 0xC0042330;      // "General database error."
inline constexpr uint32_t kBadLogin = 0xC0042332;           // "The user account or password is incorrect."
inline constexpr uint32_t kAccessDenied = 0xC0042335;       // "Access denied."
inline constexpr uint32_t kOutOfRange = 0xC004233C;         // "The parameter is out of range or too long."
inline constexpr uint32_t kInvalidSession = 0xC004234D;     // "Invalid session."
inline constexpr uint32_t kUnknownRepository = 0xC0042356;  // "The repository is not recognized ..."
inline constexpr uint32_t kSessionGone = 0xC004236B;        // "The current session has been terminated."
}  // namespace codes

enum class Access {
  kAnyone,         // no session needed
  kSession,        // a live session of the request's cookie
  kAdministrator,  // a live session of an administrator's account (else 403 "Access denied.")
};

// The largest XML bodies a route reads: a client's requests are a few
// kilobytes; the lists (index flags, stop words, field values, definitions)
// reach a few MiB.  The parse costs some fifteen bytes of memory per body
// byte, so the bound keeps it in proportion.
inline constexpr uint64_t kXmlBodyBytes = 1u << 20;
inline constexpr uint64_t kXmlListBodyBytes = 8u << 20;
// Any body of a route that needs no session (a login's, an information
// request's): kept in memory, never parsed past this.
inline constexpr uint64_t kAnonymousBodyBytes = 16u << 10;

// What a route needs of a request, declared beside its registration: the
// access it demands, and the largest XML body it reads.  An Access alone
// is the common case:
//
//   router.Add("PUT", "/+HV/linktype", Access::kAdministrator, PutLinkType);
//   router.Add("PUT", "/+HV/indexflag", Needs(Access::kAdministrator).XmlBody(kXmlListBodyBytes), PutFlags);
//
// Both are decided from the request's head, before its body is read: a
// request that does not meet them is answered without reading its body.
// Bodies that are not XML (a document's file, a page) are bounded by the
// engine's maxBodyBytes and are read only for a caller the route admits.
//
// Entry rights (rights.h has the values): what the caller's rights on
// entries must hold for a session route, tested after the session and
// before any interceptor or handler, so that a refused request changes
// nothing.  Administrators hold every right.
//
//   router.AddPrefix("DELETE", "/", Needs().Entry(rights::kDelete), DeleteEntry);
//   router.AddPrefix("LOCK", "/", Needs().Entry(rights::kWriteProperties).Creates(), LockEntry);
//
// - Entry(mask): on the entry the request's path names (a path that names
//   none is left to the handler's own answer);
// - InParent(mask): on the folder that holds the path's entry, or would
//   hold the entry the request makes there;
// - Creates(): a request with "X-HV-CreateEntry" makes the path's entry:
//   the parent needs the right to create a document ("document") or a
//   folder, and Entry's mask does not apply;
// - Moves() / Copies(): the folder "Destination" names needs the right to
//   create the kind of entry moved or copied there; a move within one
//   folder is a rename (Entry's mask is then the rename right).
// - Named(locator): the entries the request names otherwise than by its
//   path (an id in the path or query: "/+HV/version/<id>/<n>",
//   "?entryID=<id>") take Entry's mask instead of the path's entry;
// - EntryBy(rightsOf): the mask Entry adds for this request (a change whose
//   right depends on what it changes: the rights named for each records
//   property);
// - AtDestination(mask): the entry "Destination" names (a document a page
//   goes into) needs the mask; one the caller may not browse is answered
//   as a missing one (404), so that the answer tells nothing of it;
// - NoEntryRights(): the route names no entry, or needs no right on it
//   (its replies hold only what their caller may see): the marker a route
//   that needs no check carries in the table.
// A prefix route registered without any of these needs the read right on
// the entry its path names: a new route on entry paths is never open
// wider than reading them until its registration says what it needs.
//
// A locator runs under the store's lock and gives the entries of the
// request that exist (the route answers for a missing one).
using EntryLocator = std::vector<int64_t> (*)(sqlite3* db, int64_t repository, const Request& request);
using RequestRights = uint32_t (*)(const Call& call);
struct EntryNeeds {
  bool stated = false;
  uint32_t entry = 0;
  uint32_t parent = 0;
  uint32_t destination = 0;
  EntryLocator locator = nullptr;
  RequestRights rightsOf = nullptr;
  enum class Special { kNone, kCreates, kMoves, kCopies } special = Special::kNone;
  // Whether the route states that it needs nothing of the caller's rights.
  bool NeedsNothing() const {
    return entry == 0 && parent == 0 && destination == 0 && rightsOf == nullptr && special == Special::kNone;
  }
};

struct Needs {
  Access access = Access::kSession;
  uint64_t xmlBody = kXmlBodyBytes;
  EntryNeeds rights;

  Needs() = default;
  Needs(Access a) : access(a), xmlBody(a == Access::kAnyone ? kAnonymousBodyBytes : kXmlBodyBytes) {}  // NOLINT
  Needs& XmlBody(uint64_t bytes) {
    xmlBody = access == Access::kAnyone ? std::min(bytes, kAnonymousBodyBytes) : bytes;
    return *this;
  }
  Needs& Entry(uint32_t mask) {
    rights.stated = true;
    rights.entry |= mask;
    return *this;
  }
  Needs& InParent(uint32_t mask) {
    rights.stated = true;
    rights.parent |= mask;
    return *this;
  }
  Needs& Creates() { return Special(EntryNeeds::Special::kCreates); }
  Needs& Moves() { return Special(EntryNeeds::Special::kMoves); }
  Needs& Copies() { return Special(EntryNeeds::Special::kCopies); }
  Needs& Named(EntryLocator locator) {
    rights.stated = true;
    rights.locator = locator;
    return *this;
  }
  Needs& EntryBy(RequestRights rightsOf) {
    rights.stated = true;
    rights.rightsOf = rightsOf;
    return *this;
  }
  Needs& AtDestination(uint32_t mask) {
    rights.stated = true;
    rights.destination |= mask;
    return *this;
  }
  Needs& NoEntryRights() {
    rights.stated = true;
    return *this;
  }

 private:
  Needs& Special(EntryNeeds::Special special) {
    rights.stated = true;
    rights.special = special;
    return *this;
  }
};

// One row of the router's table, as Router::Table lists it.
struct RouteRow {
  std::string verb;
  std::string path;  // lower-cased; for prefix routes the prefix
  enum class Kind { kPath, kPrefix, kGuarded } kind = Kind::kPath;
  Needs needs{Access::kSession};
};

// What the router makes of a request's head (Router::Admit): a refusal to
// send without reading the body, or the bound of an XML body.
struct Admission {
  std::optional<Reply> refusal;
  uint64_t xmlBody = kXmlBodyBytes;
  uint64_t body = UINT64_MAX;  // any body: kAnonymousBodyBytes where no route needs a session
};

// What a handler gets: the engine, the request, and, for session routes,
// the caller's session.
struct Call {
  Engine& engine;
  const Request& request;
  const Session* session = nullptr;
  // The body read as XML (PropValReader), when it came with an XML type.
  std::shared_ptr<repoclient::PropVal> xml;
};

using Handler = std::function<Reply(Call&)>;

class Router {
 public:
  // The router with every subsystem's handlers.
  static Router WithAllHandlers();
  // Every route and what it needs (the tests walk it).
  std::vector<RouteRow> Table() const;

  void Add(std::string verb, std::string path, Needs needs, Handler handler);
  // A route for every path that begins with `prefix` and has no route of
  // its own for the verb (entry paths name the repository's own tree); the
  // longest prefix wins.  A request that carries no session cookie at all
  // gets the unknown-path answer from a prefix route's path.
  void AddPrefix(std::string verb, std::string prefix, Needs needs, Handler handler);
  // A prefix route taken, ahead of the other prefix routes of the verb,
  // for the requests `when` accepts: the parts of an entry that share its
  // path and verb (its tag assignments by query, its field values by body).
  using Predicate = std::function<bool(const Request& request, const repoclient::PropVal* xml)>;
  void AddPrefixWhen(std::string verb, std::string prefix, Needs needs, Predicate when, Handler handler);
  // A handler that sees the session requests of `verb` on paths beginning
  // with `prefix` before the route that would serve them, and answers them
  // itself when it returns a reply (a persistent lock refusing a change,
  // a request that the route's path names differently by its query or
  // headers); null lets the route serve the request.
  using Interceptor = std::function<std::optional<Reply>(Call&)>;
  void Intercept(std::string verb, std::string prefix, Interceptor interceptor);
  // From the head alone (a request without its body): the answer for a
  // caller no route of its verb and path admits (an unknown path, no
  // session, an ended one, not an administrator, too few rights on the
  // entries the head names), or the bound of the XML body the routes it
  // may reach read.  Route checks the same again.
  Admission Admit(Engine& engine, const Request& head) const;
  // `xml`: the request's body as a property tree, or null.
  Reply Route(Engine& engine, const Request& request, std::shared_ptr<repoclient::PropVal> xml = nullptr) const;

 private:
  struct Route_ {
    Needs needs;
    Handler handler;
  };
  // The routes a request of this verb and path may reach: its own path's,
  // or else the prefix routes (the guarded ones by `when`, or, without a
  // body to ask, all of them).  `path` is null when the path is unknown;
  // `prefix` is the route taken when it is a prefix route.
  struct Found {
    const std::map<std::string, Route_>* path = nullptr;
    const Route_* route = nullptr;  // the path's own route for the verb
    const Route_* prefix = nullptr;
    std::vector<const Route_*> candidates;  // filled only without a body to ask (Admit)
  };
  Found Find(const Request& request, const std::string& lowered, const repoclient::PropVal* xml, bool withBody) const;
  // A refusal for a caller the route does not admit; `session` is filled
  // for a live one.
  std::optional<Reply> Check(Engine& engine, const Request& request, Access access, Session& session) const;
  // The answer when no route serves the verb: 404, or 405 with "Allow".
  Reply NoRoute(const Found& found) const;
  // lower-cased path -> verb -> route
  std::map<std::string, std::map<std::string, Route_>> routes_;
  struct GuardedRoute {
    std::string prefix;  // lower-cased
    Predicate when;
    Route_ route;
  };
  struct Intercepted {
    std::string prefix;  // lower-cased
    Interceptor interceptor;
  };
  struct PrefixRoute {
    std::string prefix;  // lower-cased
    Route_ route;
  };
  // A verb's prefix routes, guarded routes and interceptors, each in the
  // order they were added: a request looks only at its own verb's.
  struct VerbRoutes {
    std::vector<PrefixRoute> prefixes;
    std::vector<GuardedRoute> guarded;
    std::vector<Intercepted> interceptors;
  };
  std::map<std::string, VerbRoutes, std::less<>> byVerb_;
};

// The registration of one subsystem's handlers (see LOCALENGINE_HANDLERS).
struct HandlerRegistration {
  HandlerRegistration(const char* subsystem, void (*add)(Router&));
};

#define LOCALENGINE_HANDLERS(subsystem)                                                     \
  static void LocalEngineAdd_##subsystem(::localengine::Router& router);                    \
  static const ::localengine::HandlerRegistration localEngineRegistration_##subsystem(      \
      #subsystem, &LocalEngineAdd_##subsystem);                                             \
  static void LocalEngineAdd_##subsystem(::localengine::Router& router)

}  // namespace localengine
