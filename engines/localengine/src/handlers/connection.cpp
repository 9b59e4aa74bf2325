// The caller's own session as the connection object reads it:
//
//   GET /hv/+HV/sess/cur   a multistatus of one response: the session
//                          number, the account's name and SID, and the
//                          client's host name and user agent as this
//                          request names them
//
// The engine keeps no login time or shared switch per session; those
// properties are not in the reply.
#include "../reply_trees.h"
#include "localengine/engine.h"
#include "localengine/sessions.h"
#include "wireformat/xml_reply_writer.h"

namespace localengine {
namespace {

Reply CurrentSession(Call& call) {
  const Session& session = *call.session;
  repoclient::wireformat::MultistatusResponse response;
  response.href = Wide("/hv/+HV/sess/cur");
  response.properties.push_back(Int32Property(L"HV:sessid", session.number));
  response.properties.push_back(TextProperty(L"HV:username", session.accountName));
  response.properties.push_back(TextProperty(L"HV:sid", call.engine.AccountSid(session.account)));
  if (std::optional<std::string_view> host = call.request.Header("X-HV-Hostname"))
    response.properties.push_back(TextProperty(L"HV:hostname", std::string(*host)));
  if (std::optional<std::string_view> agent = call.request.Header("User-Agent"))
    response.properties.push_back(TextProperty(L"HV:useragent", std::string(*agent)));
  Reply r;
  r.status = 207;
  r.Set("Content-Type", "text/xml; charset=utf-8");
  r.body = XmlDocument(repoclient::wireformat::MultistatusTree({response}));
  return r;
}

}  // namespace

LOCALENGINE_HANDLERS(connection) { router.Add("GET", "/+HV/sess/cur", Access::kSession, CurrentSession); }

}  // namespace localengine
