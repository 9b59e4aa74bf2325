// Forwards to the XML reply writer of wire/ under the names
// test suites use.
#pragma once

#include "wire/xml_reply_writer.h"

namespace hv::test::replies {
using repoclient::wireformat::BuildXmlReply;
using repoclient::wireformat::MultistatusResponse;
using repoclient::wireformat::MultistatusTree;
}  // namespace hv::test::replies
