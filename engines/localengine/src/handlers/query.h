// What the query handler (query.cpp) shows of itself to the tests.
#pragma once

#include <cstddef>

namespace localengine {

class Engine;

// The query operations the engine keeps (with their rows).
size_t KeptQueries(Engine& engine);

}  // namespace localengine
