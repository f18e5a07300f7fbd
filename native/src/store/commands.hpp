// The page commands of the store.
#pragma once

#include "framework/dispatch.hpp"

#include <memory>

namespace tavro {

/// Registers the ten store commands as tasks on `strand`. One serial executor for all of
/// them keeps the page's writes in the order it sent them: a debounced settings write or
/// an item list is never overtaken by an older one. A null strand runs them on the task
/// pool (or inline when the dispatcher has none).
void register_store_commands(fw::Dispatcher& d, std::shared_ptr<fw::Executor> strand);

}  // namespace tavro
