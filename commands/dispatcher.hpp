#pragma once
// The single entry point for page calls to the program's own commands: finds the command by
// its exact name, applies the window rule, reads the arguments and runs the body, inline for
// synchronous commands and on the dispatcher's worker pool for the task commands (a StartBody's
// first step inline, in the order the calls came, and its rest on the pool).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "commands/body.hpp"
#include "commands/hosts.hpp"
#include "commands/newest_calls.hpp"
#include "commands/table.hpp"
#include "platform/platform.hpp"

namespace orv {


// The threads that run task commands. Task bodies may wait (polling a page for up to half a
// minute), so a task never queues behind busy ones: the pool starts another thread whenever
// every thread is taken, up to a generous cap. Work still queued when the pool goes away is
// dropped (its call's answer channel then rejects it); work already running is waited for.
class TaskPool {
 public:
  static constexpr std::size_t kMaxThreads = 64;
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> work);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t busy_ = 0;  // threads running a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct BoundCommand {
  const CommandSpec* spec = nullptr;
  CommandBody body;  // empty for a command that is not built yet
  std::shared_ptr<NewestOfEachWindow> newest;  // a NewestTask's tickets, taken as its calls arrive
};

struct Dispatcher {
  // Takes the bound bodies; commands without a body are refused by the window rule like the
  // others, and otherwise not handled.
  Dispatcher(App& app, const BodyTable& bodies, std::size_t task_threads = 4);

  App& app;
  std::unordered_map<std::string, BoundCommand> commands;
  std::uint64_t arrivals = 0;  // calls dispatched so far, counted on the dispatching thread
  TaskPool tasks;  // last: its threads stop before the commands they use go away
};

// Whether the calling page may call the command: the workspace window's own top-level page
// (origin "orvanel://app") may call all of them; a provider window's top-level page only the
// commands page scripts use, all of them while on that provider's hosts and only
// `report_provider_auth_surface` and `debug_log` while on a sign-in host; nothing else.
bool window_allows(const CommandSpec& command, const CallOrigin& from, const ProviderHosts& hosts);

// Names are whole strings: a byte more (a trailing NUL too) is another name. Handled (true)
// when the name is in the command table and the window rule refuses the caller (answered), or
// the command is built (answered with a synchronous command's result, or handed to the task
// that will answer it). Not handled (false) otherwise: nothing is answered and nothing runs.
bool invoke_handler(Dispatcher& dispatcher, PageCall call);

// Where the call running on this thread came in the dispatcher's order (a later call has a
// larger number); 0 outside a dispatched call.
std::uint64_t current_call_arrival();

// The stream the caller of the call running on this thread offers for its answer's text
// (Responder::text_stream); null where none is offered or outside a dispatched call.
AnswerTextStream* current_answer_stream();

// Reads the arguments, runs the body and answers; exceptions become error texts. Used by
// invoke_handler for both kinds of command. A reading body reads `store`.
void run_command(App& app, const ReadStore& store, const BoundCommand& command, const PageCall& call);

// Everything the command bridge receives: "plugin:" names go to the plug-in handler (the
// access table's side), all others to invoke_handler, and a name it does not handle is
// answered "Command {} not found".
using PluginHandler = std::function<void(PageCall call)>;
void route_page_call(Dispatcher& dispatcher, PageCall call, const PluginHandler& plugins);

// The table's commands that have no body in the given table, in table order.
std::vector<std::string> unbound_commands(const BodyTable& bodies);
// The bound commands whose body's kind disagrees with their row: a row that says Reads has a
// reading body (ReadBody), and only such a row has one. Such a command is dispatched as if its
// row said Writes.
std::vector<std::string> bodies_against_their_rows(const BodyTable& bodies);

}  // namespace orv
