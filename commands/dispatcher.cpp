#include "commands/dispatcher.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "commands/args.hpp"
#include "commands/newest_calls.hpp"
#include "commands/provider_scope.hpp"
#include "commands/providers.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

TaskPool::TaskPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  // `dropped` goes out of scope here, outside the lock: each call's last answer channel
  // rejects as it is destroyed.
}

void TaskPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // destroying `work` rejects its call
    queue_.push_back(std::move(work));
    if (busy_ + queue_.size() > threads_.size() && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { run(); });
    }
  }
  cv_.notify_one();
}

void TaskPool::run() {
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    work();
    work = nullptr;  // the call's answer channel goes before the thread counts as free
    std::lock_guard lock(mu_);
    --busy_;
  }
}

Dispatcher::Dispatcher(App& a, const BodyTable& bodies, std::size_t task_threads)
    : app(a), tasks(task_threads) {
  // Every name of the table, built or not: the window rule answers for all of them.
  for (const auto& spec : command_table()) {
    auto it = bodies.find(spec.name);
    BoundCommand bound{&spec, it == bodies.end() ? CommandBody() : it->second, nullptr};
    if (spec.runs == RunMode::NewestTask) bound.newest = std::make_shared<NewestOfEachWindow>();
    commands.emplace(spec.name, std::move(bound));
  }
}

namespace {

bool is_sign_in_command(const CommandSpec& command) {
  return command.name == "report_provider_auth_surface" || command.name == "debug_log";
}

// While start-up still opens the store: commands that never reach it answer at once; once the
// store is readable, so do the workspace's reading commands, unless a call of the workspace is
// already waiting (a read never overtakes a write the page made before it). The rest waits.
enum class StoreRoad { Open, Free, ReadOnly, Wait };

StoreRoad store_road(const App& app, const BoundCommand& bound, const CallOrigin& from) {
  const CommandSpec& command = *bound.spec;
  if (!app.store_opening) return StoreRoad::Open;
  if (command.store == StoreAccess::None) return StoreRoad::Free;
  if (app.store_readable && command.store == StoreAccess::Reads && bound.body.only_reads() &&
      from.window_label == kWorkspaceLabel && app.workspace_calls_waiting == 0) {
    return StoreRoad::ReadOnly;
  }
  return StoreRoad::Wait;
}

thread_local std::uint64_t t_arrival = 0;

struct ArrivalScope {
  explicit ArrivalScope(std::uint64_t arrival) : previous(std::exchange(t_arrival, arrival)) {}
  ~ArrivalScope() { t_arrival = previous; }
  std::uint64_t previous;
};

std::string origin_of(const CallOrigin& from) {
  return from.origin.empty() ? from.url : from.origin;
}

}  // namespace

std::uint64_t current_call_arrival() { return t_arrival; }

namespace {
thread_local AnswerTextStream* t_answer_stream = nullptr;
struct AnswerStreamScope {
  AnswerTextStream* previous;
  explicit AnswerStreamScope(AnswerTextStream* s) : previous(std::exchange(t_answer_stream, s)) {}
  ~AnswerStreamScope() { t_answer_stream = previous; }
};
}  // namespace

AnswerTextStream* current_answer_stream() { return t_answer_stream; }

bool window_allows(const CommandSpec& command, const CallOrigin& from, const ProviderHosts& hosts) {
  if (!from.top_frame) return false;
  const std::string origin = origin_of(from);
  if (from.window_label == kWorkspaceLabel) {
    auto o = parse_origin(origin);
    return o && o->scheme == kAppScheme && o->host == "app" && o->port.empty();
  }
  auto service = service_of_window(from.window_label);
  if (!service || !command.page_scripts_call()) return false;
  if (origin_on_hosts(origin, service_hosts(hosts, *service), hosts.schemes)) return true;
  return is_sign_in_command(command) && origin_on_hosts(origin, service_sign_in_hosts(hosts, *service), hosts.schemes);
}

namespace {

// Runs `step` for the call, an exception becoming the call's error answer.
template <class Step>
void guarded(const BoundCommand& command, const PageCall& call, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    call.reply.reject(std::string("command ") + command.spec->name + " failed: " + e.what());
  } catch (...) {
    call.reply.reject(std::string("command ") + command.spec->name + " failed");
  }
}

// The call's arguments, read and within the calling page's scope; nothing once the call has
// been answered with why not.
std::optional<Args> admitted_args(App& app, const BoundCommand& command, const PageCall& call) {
  auto args = read_args(*command.spec, call.args, call.bytes_payload);
  if (!args) {
    call.reply.reject(args.error());
    return std::nullopt;
  }
  if (auto scope = check_provider_scope(app, *command.spec, call.from, *args); !scope) {
    call.reply.reject(scope.error());
    return std::nullopt;
  }
  return std::move(*args);
}

void answer_with(const PageCall& call, Result<Json> result) {
  if (result) {
    call.reply.resolve(std::move(*result));
  } else {
    call.reply.reject(result.error());
  }
}

}  // namespace

void run_command(App& app, const ReadStore& store, const BoundCommand& command, const PageCall& call) {
  guarded(command, call, [&] {
    auto args = admitted_args(app, command, call);
    if (!args) return;
    AnswerStreamScope stream(call.reply.text_stream());
    answer_with(call, command.body.run(app, store, call.from, *args));
  });
}

bool invoke_handler(Dispatcher& d, PageCall call) {
  auto it = d.commands.find(call.command);
  if (it == d.commands.end()) return false;
  const BoundCommand& command = it->second;
  if (!window_allows(*command.spec, call.from, d.app.hosts)) {
    call.reply.reject(fill("Command {} not allowed by ACL", {call.command}));
    return true;
  }
  if (!command.body) return false;  // in the table but not built yet: not found
  const std::uint64_t arrival = ++d.arrivals;
  const StoreRoad road = store_road(d.app, command, call.from);
  const bool workspace = call.from.window_label == kWorkspaceLabel;
  if (road == StoreRoad::Wait) {
    Dispatcher* dispatcher = &d;
    if (workspace) ++d.app.workspace_calls_waiting;
    d.app.waiting_for_store.push_back([dispatcher, workspace, call = std::move(call)]() mutable {
      if (workspace) --dispatcher->app.workspace_calls_waiting;
      (void)invoke_handler(*dispatcher, std::move(call));
    });
    return true;
  }
  const bool reaches_store = road == StoreRoad::ReadOnly ||
                             (road == StoreRoad::Open && command.spec->store != StoreAccess::None);
  if (d.app.before_first_store_call && reaches_store && workspace) {
    auto first = std::move(d.app.before_first_store_call);
    d.app.before_first_store_call = nullptr;
    first();
  }
  // A reading body reads the app's store, or before the store's check has passed the file
  // start-up is checking; either way through read-only connections alone.
  ReadStore store(road == StoreRoad::ReadOnly ? local_store_path(d.app.data_dir) : d.app.database_path);
  if (command.spec->runs == RunMode::Sync) {
    ArrivalScope in_call(arrival);
    run_command(d.app, store, command, call);
    return true;
  }
  if (command.body.starts_in_dispatch()) {
    TaskRest rest;
    {
      ArrivalScope in_call(arrival);
      guarded(command, call, [&] {
        auto args = admitted_args(d.app, command, call);
        if (!args) return;
        auto started = command.body.start(d.app, call.from, *args);
        if (!started) {
          call.reply.reject(started.error());
          return;
        }
        rest = std::move(*started);
      });
    }
    if (!rest) return true;  // answered already
    const BoundCommand* bound = &command;
    d.tasks.post([bound, arrival, rest = std::move(rest), call = std::move(call)] {
      ArrivalScope in_call(arrival);
      guarded(*bound, call, [&] {
        AnswerStreamScope stream(call.reply.text_stream());
        answer_with(call, rest());
      });
    });
    return true;
  }
  App* app = &d.app;
  const BoundCommand* bound = &command;
  // Taken here, in the order the calls came, not when each task happens to start.
  NewestOnly::Ticket ticket = command.newest ? command.newest->take(call.from.window_label) : NewestOnly::Ticket();
  d.tasks.post([app, bound, store, arrival, ticket, call = std::move(call)] {
    ArrivalScope in_call(arrival);
    NewestCallScope newest(ticket);
    run_command(*app, store, *bound, call);
  });
  return true;
}

void route_page_call(Dispatcher& d, PageCall call, const PluginHandler& plugins) {
  if (call.command.starts_with("plugin:")) {
    if (plugins) {
      plugins(std::move(call));
    } else {
      call.reply.reject(fill("Command {} not found", {call.command}));
    }
    return;
  }
  Responder reply = call.reply;
  std::string name = call.command;
  if (!invoke_handler(d, std::move(call))) reply.reject(fill("Command {} not found", {name}));
}

std::vector<std::string> bodies_against_their_rows(const BodyTable& bodies) {
  std::vector<std::string> out;
  for (const auto& [name, body] : bodies) {
    const CommandSpec* spec = find_command(name);
    if (spec && body && body.only_reads() != (spec->store == StoreAccess::Reads)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> unbound_commands(const BodyTable& bodies) {
  std::vector<std::string> out;
  for (const auto& spec : command_table()) {
    auto it = bodies.find(spec.name);
    if (it == bodies.end() || !it->second) out.push_back(spec.name);
  }
  return out;
}

}  // namespace orv
