/*
 * Answers a request for an access-control list: with a session it hands over to
 * DefinitionAccessControlList, without one it builds a 207 multistatus whose single response
 * carries just the href.
 */
#include "acl_reply.h"

#include "localengine/rights.h"
#include "reply_trees.h"
#include "wire/xml_reply_writer.h"

namespace localengine {

Reply EmptyAccessControlList(const Call& call) {
  if (call.session != nullptr) return DefinitionAccessControlList(call);
  repoclient::wireformat::MultistatusResponse response;
  response.href = Wide("/hv" + call.request.path);
  Reply r;
  r.status = 207;
  r.Set("Content-Type", "text/xml; charset=utf-8");
  r.body = XmlDocument(repoclient::wireformat::MultistatusTree({response}));
  return r;
}

}  // namespace localengine
