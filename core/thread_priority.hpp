#pragma once
// Background work that must not slow what the user is waiting for.

namespace orv {

// The calling thread gets the lowest CPU priority and the lowest best-effort disk priority the
// system gives without privileges. Best effort: a refusal changes nothing.
void lower_this_thread_priority();

}  // namespace orv
