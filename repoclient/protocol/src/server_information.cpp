/*
 * Fetches one server document through a temporary session that is set up, used for a single
 * request and released on return.
 */
#include "protocol/server_information.h"

#include "atlbase.h"
#include "protocol/hv_session.h"
#include "protocol/session_process.h"

namespace repoclient {

std::shared_ptr<PropVal> ReadServerInformation(const ServerAddress& server, const wchar_t* applicationName,
                                               const wchar_t* path, ULONG timeoutMs) {
  CComPtr<IHVSession> session;
  // Attach takes over the reference from Create without adding another.
  session.Attach(HVSession::Create());
  // The transport takes the host and port when it is initialised.
  session->SetServerName(server.name.c_str());
  session->SetPort(server.port);
  session->SetLocalEngine(server.localEngine);
  session->SetSecure(server.secure);
  session->Initialize(applicationName, nullptr);
  PropVal::List headers;
  RequestContext context;
  context.timeout = timeoutMs;
  // Without this flag WriteRequest would not treat the timeout as set.
  context.timeoutSet = 1;
  session->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", HttpUrlHvso(path), headers, context, 0);
  // Null when the reply produced no tree, such as an empty XML body.
  return context.tree;
}

}  // namespace repoclient
