#pragma once
// One way for the platform tests to evaluate a script and wait for its answer, whatever the
// backend and however it runs its loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace orv::platform_test {

// Evaluates `script` in the window and hands `wait` the condition that the answer came; `wait`
// runs the backend's loop until it holds or gives up. None when no answer came. The answer's slot
// is shared with the callback, so an answer that comes after the wait gave up never writes into
// a caller's frame that is gone.
inline std::optional<Result<Json>> evaluate(Platform& p, const std::string& label, const std::string& script,
                                            const std::function<void(const std::function<bool()>&)>& wait) {
  auto got = std::make_shared<std::optional<Result<Json>>>();
  p.eval_script_for_result(label, script, [got](Result<Json> r) { *got = std::move(r); });
  wait([got] { return got->has_value(); });
  return std::move(*got);
}

}  // namespace orv::platform_test
