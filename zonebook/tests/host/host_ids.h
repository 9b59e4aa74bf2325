// The class the test host serves.
#pragma once

#include "unknwn.h"

namespace zonebook_test {
inline constexpr CLSID kClsidHostDocument = hv::GuidLiteral("5d0c7f3e-2b41-4a8e-9c1f-6e2a7b3d9f01");
}  // namespace zonebook_test
