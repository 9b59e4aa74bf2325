// What the search handler (search.cpp) shows of itself to the tests.
#pragma once

#include <cstddef>

namespace localengine {

class Engine;

// The searches whose worker has not finished yet.
size_t RunningSearches(Engine& engine);
// The searches the engine keeps, finished or not.
size_t KeptSearches(Engine& engine);
// The search workers of the process (of every engine) still running.
size_t LiveSearchWorkers();

}  // namespace localengine
