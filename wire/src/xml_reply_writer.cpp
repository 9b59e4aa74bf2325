/*
 * Builds the tree of a multistatus reply from a list of responses and turns a record tree into an
 * XML string.
 */
#include "wire/xml_reply_writer.h"

#include <sstream>

#include "wire/http_url.h"
#include "wire/prop_kinds.h"
#include "wire/xml_writer.h"

namespace repoclient::wireformat {


std::string BuildXmlReply(const PropVal& root) {
  std::stringbuf out;
  {
    // The writer must be gone before out is read, since its destructor ends open elements and
    // flushes what it still holds.
    XmlWriter writer(&out);
    WritePropValXml(writer, root, false, 0);
  }
  return out.str();
}

PropVal MultistatusTree(const std::vector<MultistatusResponse>& responses) {
  PropVal root(100607, kKindList);
  // With no responses the list stays empty but present.
  root.children = std::make_shared<PropVal::List>();
  for (const MultistatusResponse& r : responses) {
    PropVal response(210024, kKindElement);
    response.AddChild(PropVal(210012, HttpUrlHvso(r.href)));
    PropVal propstat(210026, kKindElement);
    PropVal prop(210015, kKindElement);
    for (const PropVal& p : r.properties) prop.AddChild(p);
    propstat.AddChild(prop);
    PropVal status(210038, kKindText);
    status.SetString(r.status.c_str());
    propstat.AddChild(status);
    response.AddChild(propstat);
    root.AddChild(response);
  }
  return root;
}

}  // namespace repoclient::wireformat
