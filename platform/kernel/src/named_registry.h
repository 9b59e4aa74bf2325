// Internal: the process's named events and mutexes by name, so that every
// Create/Open of one name in this process reaches the same object.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hvhandle.h"

namespace hv::detail {

// Under the registry lock: when an object of that name is alive, answers it
// with *existed true; otherwise calls make (which opens the shared state
// and answers null with *error on failure) and records the result.
std::shared_ptr<Waitable> FindOrMakeNamed(const std::wstring& name,
                                          const std::function<std::shared_ptr<Waitable>()>& make,
                                          bool* existed);

}  // namespace hv::detail
