// What the listing handler (listing.cpp) shows of itself to the tests.
#pragma once

#include <cstdint>

namespace localengine {

class Engine;

// The continuation windows this engine answered with a read made ahead
// (in the background, while its client read the window before).
uint64_t WindowsServedAhead(Engine& engine);

}  // namespace localengine
