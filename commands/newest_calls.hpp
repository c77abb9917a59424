#pragma once
// The calls of a command that runs as a NewestTask (table.hpp): the dispatcher takes a ticket
// for each call as it arrives, and the body, while it works, asks whether a newer call of the
// same command has come from the same window since; it then stops and answers that it was
// dropped.
#include <map>
#include <mutex>
#include <string>

#include "core/newest_only.hpp"

namespace orv {

// A NewestTask's gates, one per calling window: a window's newer call drops that window's older
// one (a window has one search box, one find field), never another window's.
class NewestOfEachWindow {
 public:
  NewestOnly::Ticket take(const std::string& window);

 private:
  std::mutex mu_;
  std::map<std::string, NewestOnly> gates_;
};

// While it lives, newer_call_came() on this thread speaks for the ticket's call.
class NewestCallScope {
 public:
  explicit NewestCallScope(NewestOnly::Ticket ticket);
  ~NewestCallScope();
  NewestCallScope(const NewestCallScope&) = delete;
  NewestCallScope& operator=(const NewestCallScope&) = delete;

 private:
  const NewestOnly::Ticket* previous_;
  NewestOnly::Ticket ticket_;
};

// False outside such a call.
bool newer_call_came();

}  // namespace orv
