#include "acl_reply.h"

#include "localengine/rights.h"
#include "reply_trees.h"
#include "wireformat/xml_reply_writer.h"

namespace localengine {

Reply EmptyAccessControlList(const Call& call) {
  std::string lowered = call.request.path.substr(0, 9);
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lowered == "/+hv/prop" && call.session != nullptr) return FieldAccessControlList(call);
  repoclient::wireformat::MultistatusResponse response;
  response.href = Wide("/hv" + call.request.path);
  Reply r;
  r.status = 207;
  r.Set("Content-Type", "text/xml; charset=utf-8");
  r.body = XmlDocument(repoclient::wireformat::MultistatusTree({response}));
  return r;
}

}  // namespace localengine
