// Writes XML replies (multistatus and other property trees) for the local
// engine, tests, fuzz seeds and the scripted server: the tree is written with the
// library's XML writer, so the bytes are what PropValReader reads back as
// the same tree; hand-written fixtures in the reader's tests pin the
// format independently.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <vector>

#include "wire/prop_val.h"

namespace repoclient::wireformat {

// The UTF-8 document of `root` (with the declaration, on one line).
std::string BuildXmlReply(const repoclient::PropVal& root);

// One D:response of a multistatus: its D:href and one D:propstat holding
// D:prop (the properties as children) and D:status.
struct MultistatusResponse {
  std::wstring href;  // "http://server/hv/..."
  std::vector<repoclient::PropVal> properties;
  std::wstring status = L"HTTP/1.1 200 OK";
};

// The tree of a D:multistatus (100607) with those responses.
repoclient::PropVal MultistatusTree(const std::vector<MultistatusResponse>& responses);

}  // namespace repoclient::wireformat
