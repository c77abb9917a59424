#pragma once
// A task that needs the main thread (window look-ups, evaluation, the link opener) hands the
// work over and waits for its answer.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.hpp"

namespace orv {

// Runs the work on the main thread and waits up to `wait` for its answer; none when the main
// thread did not get to it in time. The work owns what it touches and the shared state
// outlives a wait that gives up, so a main loop that never runs it leaves nothing dangling.
template <class T>
std::optional<T> wait_on_main(Platform& platform, std::chrono::milliseconds wait,
                              std::function<T()> work) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  platform.run_on_main([slot, work = std::move(work)] {
    T value = work();
    std::lock_guard lock(slot->mu);
    slot->value = std::move(value);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, wait, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

}  // namespace orv
