// A canonical text of a PropVal tree, for tests that compare what a reader
// built with what they expect: one line per record, indented by depth,
// with id, field name, kind, VARIANT type and value, URL objects, then the
// attributes (marked "@") and the children.
//
//   100608 k1 UI4 2
//     100507 k0 EMPTY
//       100366 k8 BSTR "a.txt"
//       100407 "Amount" k3 I4 7
//
// Dates print with six decimals, doubles with %.17g, decimals and errors by
// their value, byte arrays as hexadecimal.  Comparing two texts with
// EXPECT_EQ shows the first differing line.
#pragma once

#include <string>

#include "wire/prop_val.h"

namespace hv::test::replies {

std::string TreeText(const repoclient::PropVal& root);

}  // namespace hv::test::replies
