// What the search handler (search.cpp) shows of itself to the other
// handlers (a briefcase export of a search's results) and to the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace localengine {

class Engine;
struct Session;

// The entries the finished search `id` of the session found, in the order
// of their ids; none when the session has no such search, or it has not
// finished, or it failed.
std::optional<std::vector<int64_t>> SearchResultEntries(Engine& engine, const Session& session, const std::string& id);

// The searches whose worker has not finished yet.
size_t RunningSearches(Engine& engine);
// The searches the engine keeps, finished or not.
size_t KeptSearches(Engine& engine);
// The search workers of the process (of every engine) still running.
size_t LiveSearchWorkers();

}  // namespace localengine
