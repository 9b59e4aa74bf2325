// Forwards to the listing writer of wire/ under the names
// test suites use.
#pragma once

#include "wire/lst_writer.h"

namespace hv::test::replies {
using repoclient::wireformat::BuildEntryListing;
using repoclient::wireformat::LstOptions;
using repoclient::wireformat::LstWriter;
}  // namespace hv::test::replies
