/*
 * Keeps a gate for each window that hands out call tickets, and a pointer for each thread through
 * which running work learns that its ticket was dropped.
 */
#include "commands/newest_calls.hpp"

#include <utility>

namespace orv {

namespace {
thread_local const NewestOnly::Ticket* t_call = nullptr;
}  // namespace

NewestOnly::Ticket NewestOfEachWindow::take(const std::string& window) {
  std::lock_guard lock(mu_);
  return gates_[window].take();
}

// previous_ takes the outer call's ticket before t_call is overwritten, so nested scopes must end
// in reverse order, on the thread that opened them.
NewestCallScope::NewestCallScope(NewestOnly::Ticket ticket) : previous_(t_call), ticket_(std::move(ticket)) {
  t_call = &ticket_;
}

NewestCallScope::~NewestCallScope() { t_call = previous_; }

bool newer_call_came() { return t_call && t_call->dropped(); }

}  // namespace orv
