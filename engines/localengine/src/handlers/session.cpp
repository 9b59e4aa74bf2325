// Logins, the session ping.
//
// Login: "PROPFIND /hv/" naming the repository in "X-HV-Repository".
//   - "Authorization: Basic" with an account's name and password, checked
//     against its salted PBKDF2 hash;
//   - "Authorization: Negotiate" (when a keytab is configured), carried
//     over as many 401 rounds as GSSAPI needs on one connection; the
//     client principal must be an account's principal.
// Success: 207 with the "sesstoken" cookie and a multistatus of one
// response: the repository's base URL, the account's SID, the session
// time-out, the repository GUID and the session number.  A wrong name or
// password: 401 with "The user account or password is incorrect."; an
// unknown repository: 404 with "The repository is not recognized ...".
//
// Ping: "OPTIONS /hv/" with the cookie: 200 while the session lives; with
// "X-HV-Session: Close" (the client's logout) the session ends, and its
// token is told so from then on.
#include <string>

#include <thread>

#include "../login_brake.h"
#include "../negotiate.h"
#include "../reply_trees.h"
#include "audit_trail.h"
#include "localengine/engine.h"
#include "localengine/password.h"
#include "wire/xml_reply_writer.h"

namespace localengine {
namespace {

using repoclient::PropVal;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

Reply Challenge(Engine& engine, uint32_t code) {
  Reply r = code ? Reply::Error(401, code) : Reply();
  r.status = 401;
  r.Set("WWW-Authenticate", engine.negotiate() ? "Negotiate" : "Basic realm=\"Halvorn\"");
  r.Set("Content-Type", "text/plain");
  return r;
}

Reply LoggedIn(Call& call, const Repository& repository, const Account& account, const std::string& finalToken) {
  Engine& engine = call.engine;
  const Request& rq = call.request;
  Session made;
  made.hostName = std::string(rq.Header("X-HV-Hostname").value_or(""));
  made.userAgent = std::string(rq.Header("User-Agent").value_or(""));
  Session session = engine.sessions().Create(account.id, account.name, repository.id, account.administrator, made);
  RecordAuditEvent(engine, session, audit_event::kLogon);

  std::string host = rq.localAddress.empty() ? "localhost" : rq.localAddress;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string base = std::string(rq.secure ? "https" : "http") + "://" + host + ":" +
                           std::to_string(rq.localPort) + "/hv/" + repository.asciiName + "/";
  repoclient::wireformat::MultistatusResponse response;
  response.href = Wide(base);
  response.properties.push_back(TextProperty(L"HV:cursid", engine.AccountSid(account.id)));
  response.properties.push_back(
      UInt32Property(L"HV:sesstimeout", static_cast<uint32_t>(engine.sessions().timeout().count())));
  response.properties.push_back(TextProperty(L"HV:repositoryguid", repository.guid));
  response.properties.push_back(Int32Property(L"HV:sessid", session.number));
  PropVal tree = repoclient::wireformat::MultistatusTree({response});

  Reply r;
  r.status = 207;
  r.Set("Content-Type", "text/xml; charset=utf-8");
  r.Set("Set-Cookie", "sesstoken=" + session.token + "; Path=/; HttpOnly" + (rq.secure ? "; Secure" : ""));
  r.Set("X-HV-Repository", repository.asciiName);
  if (!finalToken.empty()) r.Set("WWW-Authenticate", "Negotiate " + Base64Encode(finalToken));
  r.body = XmlDocument(tree);
  return r;
}

Reply Login(Call& call) {
  Engine& engine = call.engine;
  const Request& rq = call.request;
  std::optional<std::string_view> name = rq.Header("X-HV-Repository");
  std::optional<Repository> repository;
  if (name) repository = engine.store().FindRepository(std::string(*name));
  if (!repository) return Reply::Error(404, codes::kUnknownRepository);

  std::optional<std::string_view> authorization = rq.Header("Authorization");
  if (!authorization) return Challenge(engine, 0);

  if (StartsWithIgnoringCase(*authorization, "Basic ")) {
    std::string decoded;
    if (!Base64Decode(authorization->substr(6), decoded)) return Challenge(engine, codes::kBadLogin);
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return Challenge(engine, codes::kBadLogin);
    const std::string user = decoded.substr(0, colon);
    // Repeated failures for this name, or from this peer, slow the next
    // try down (never refuse it: the right password still gets in).
    LoginBrake& brake = engine.State<LoginBrake>();
    std::this_thread::sleep_for(brake.Wait(user, rq.peerAddress, std::chrono::steady_clock::now()));
    std::optional<Account> account = engine.store().FindAccount(user);
    // An unknown name costs a hash too, so that the reply time does not
    // tell which names exist.
    static const PasswordHash kDummy = HashPassword("", kPasswordIterations);
    // Set in two steps: g++ 12 under -fsanitize=thread -O3 takes the
    // temporary of a conditional expression here for one used uninitialised.
    PasswordHash stored = kDummy;
    if (account) stored = PasswordHash{account->salt, account->hash, account->iterations};
    // A disabled user's right password is refused like a wrong one.
    const bool ok = VerifyPassword(decoded.substr(colon + 1), stored) && account.has_value() &&
                    !engine.store().IsDisabled(account->id);
    std::fill(decoded.begin(), decoded.end(), '\0');
    if (!ok) {
      brake.Failed(user, rq.peerAddress, std::chrono::steady_clock::now());
      return Challenge(engine, codes::kBadLogin);
    }
    brake.Succeeded(user, rq.peerAddress);
    return LoggedIn(call, *repository, *account, {});
  }

  if (StartsWithIgnoringCase(*authorization, "Negotiate ") && engine.negotiate() && rq.connection) {
    std::string token;
    if (!Base64Decode(authorization->substr(10), token) || token.empty()) return Challenge(engine, codes::kBadLogin);
    NegotiateAcceptor::Step step = engine.negotiate()->Accept(*rq.connection, token);
    if (step.failed) return Challenge(engine, codes::kBadLogin);
    if (!step.complete) {
      Reply r;
      r.status = 401;
      r.Set("WWW-Authenticate", "Negotiate " + Base64Encode(step.token));
      r.Set("Content-Type", "text/plain");
      return r;
    }
    std::optional<Account> account = engine.store().FindAccountByPrincipal(step.principal);
    if (!account || engine.store().IsDisabled(account->id)) return Challenge(engine, codes::kBadLogin);
    return LoggedIn(call, *repository, *account, step.token);
  }
  return Challenge(engine, codes::kBadLogin);
}

Reply Ping(Call& call) {
  // The client's logout: the ping that says "Close" ends the session.
  std::optional<std::string_view> mode = call.request.Header("X-HV-Session");
  if (mode && *mode == "Close") call.engine.sessions().End(call.session->token);
  Reply r;
  r.status = 200;
  r.Set("Content-Type", "text/plain");
  return r;
}

}  // namespace

LOCALENGINE_HANDLERS(session) {
  router.Add("PROPFIND", "/", Access::kAnyone, Login);
  router.Add("OPTIONS", "/", Needs().NoEntryRights(), Ping);
}

}  // namespace localengine
