#include "commands/dispatcher.hpp"

#include <exception>

#include "commands/args.hpp"
#include "commands/provider_scope.hpp"
#include "commands/providers.hpp"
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
    commands.emplace(spec.name, BoundCommand{&spec, it == bodies.end() ? Body() : it->second});
  }
}

namespace {

bool is_sign_in_command(const CommandSpec& command) {
  return command.name == "report_provider_auth_surface" || command.name == "debug_log";
}

// Commands that never reach the store answer while start-up is still opening it.
bool needs_store(const std::string& name) {
  static const char* const kStoreFree[] = {"quit_app", "debug_log", "get_preference", "save_preference",
                                           "open_external", "copy_to_clipboard", "start_root_dragging",
                                           "open_service_window", "reveal_service_window"};
  for (const char* free : kStoreFree) {
    if (name == free) return false;
  }
  return true;
}

std::string origin_of(const CallOrigin& from) {
  return from.origin.empty() ? from.url : from.origin;
}

}  // namespace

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
  return is_sign_in_command(command) && origin_on_hosts(origin, hosts.sign_in, hosts.schemes);
}

void run_command(App& app, const BoundCommand& command, const PageCall& call) {
  try {
    auto args = read_args(*command.spec, call.args, call.bytes_payload);
    if (!args) {
      call.reply.reject(args.error());
      return;
    }
    if (auto scope = check_provider_scope(app, *command.spec, call.from, *args); !scope) {
      call.reply.reject(scope.error());
      return;
    }
    Result<Json> result = command.body(app, call.from, *args);
    if (result) {
      call.reply.resolve(*result);
    } else {
      call.reply.reject(result.error());
    }
  } catch (const std::exception& e) {
    call.reply.reject(std::string("command ") + command.spec->name + " failed: " + e.what());
  } catch (...) {
    call.reply.reject(std::string("command ") + command.spec->name + " failed");
  }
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
  if (d.app.before_first_store_call && !d.app.store_opening && needs_store(command.spec->name) &&
      call.from.window_label == kWorkspaceLabel) {
    auto first = std::move(d.app.before_first_store_call);
    d.app.before_first_store_call = nullptr;
    first();
  }
  if (d.app.store_opening && needs_store(command.spec->name)) {
    Dispatcher* dispatcher = &d;
    d.app.waiting_for_store.push_back([dispatcher, call = std::move(call)]() mutable {
      (void)invoke_handler(*dispatcher, std::move(call));
    });
    return true;
  }
  if (command.spec->runs == RunMode::Sync) {
    run_command(d.app, command, call);
    return true;
  }
  App* app = &d.app;
  const BoundCommand* bound = &command;
  d.tasks.post([app, bound, call = std::move(call)] { run_command(*app, *bound, call); });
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

std::vector<std::string> unbound_commands(const BodyTable& bodies) {
  std::vector<std::string> out;
  for (const auto& spec : command_table()) {
    auto it = bodies.find(spec.name);
    if (it == bodies.end() || !it->second) out.push_back(spec.name);
  }
  return out;
}

}  // namespace orv
