#pragma once
// How the index's build and check share the store with the commands.
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/sqlite.hpp"

namespace orv::search_index_parts {

// The build gives way to the program's own connections: a batch ends once one of them has
// waited for the lock, and the next begins only when each of them has woken from its sleep and
// tried the lock again, so that each has had its go.
class GiveWay {
 public:
  bool someone_waited() const { return lock_waits() != seen_; }
  void let_them_pass() {
    // Waiters held up by a command's own long write stay asleep; after a second the build goes
    // on and waits for that write like any other connection.
    for (int round = 0; round < 1000 && lock_waiters_asleep() > 0; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::yield();
    seen_ = lock_waits();
  }
  void after_commit() {
    if (someone_waited()) let_them_pass();
  }

 private:
  std::uint64_t seen_ = lock_waits();
};

}  // namespace orv::search_index_parts
