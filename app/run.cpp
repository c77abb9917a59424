#include "app/run.hpp"

#include <pthread.h>

#include <optional>

#include "app/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "config/app_context.hpp"
#include "config/plugins.hpp"
#include "config/serve.hpp"
#include "config/web_files.hpp"
#include "core/console.hpp"
#include "core/store_file.hpp"
#include "features/artifact_documents.hpp"
#include "app/setup.hpp"
#include "windows/workspace_window.hpp"
#include "platform/gtk/gtk_platform.hpp"

namespace orv {

namespace {

constexpr std::size_t kContextThreadStack = 8388608;

struct ContextJob {
  std::optional<Result<AppContext>> context;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context.emplace(run_context_builder(embedded_web_files()));
  return nullptr;
}

// The generated context is built on a thread of its own with a large stack, as the build of the
// access table is deep; the main thread waits for it.
Result<AppContext> build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextThreadStack) != 0 ||
      pthread_create(&thread, &attr, &context_thread_main, &job) != 0) {
    return fail("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "orvanel-context");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

int run_orvanel(const RunOptions& options) {
  auto context = build_context_on_big_stack();
  if (!context) {
    if (context.error() == "unable to create thread with 8MiB stack") {
      say_error(context.error());
      return 1;
    }
    say_error("the generated application context failed during creation: " + context.error());
    return 101;
  }

  GtkPlatformOptions platform_options;
  platform_options.application_id = options.application_id;
  platform_options.single_instance = options.single_instance;
  auto created = GtkPlatform::create(platform_options);
  if (!created) {
    say_error("error while building Orvanel: " + created.error());
    return 1;
  }
  GtkPlatform& platform = **created;
  App app(platform);
  FolderStates states;
  app.hosts = options.hosts;
  app.workspace_page_scripts = context->page_api_scripts;
  Dispatcher dispatcher(app, all_bodies(states));

  platform.set_asset_handler(make_asset_handler(context->assets));
  platform.set_artifact_handler(make_artifact_handler([&app] { return app.database_path; }));
  platform.set_call_handler([&](PageCall call) {
    route_page_call(dispatcher, std::move(call),
                    [&app](PageCall plugin_call) { handle_plugin_call(app, std::move(plugin_call)); });
  });

  bool setup_done = false;
  bool refused = false;
  platform.set_run_event_handler([&](const RunEvent& event) {
    // A refused start asked to quit while its refusal shows still ends as refused.
    if (refused && event.kind == RunEventKind::QuitRequested) {
      platform.exit(1);
      return;
    }
    if (event.kind == RunEventKind::Ready && !setup_done) {
      setup_done = true;
      refused = !app_setup_or_show_refusal(app, states, options.store_check);
      if (refused) return;
      if (options.after_setup) options.after_setup(platform, app, states);
    }
    handle_run_event(app, event);
  });
  const int status = platform.run();
  // The index's upkeep reports to this platform: it ends, committed, before the platform goes.
  stop_search_index_upkeep();
  // A clean end notes the store as this run leaves it: the next start need not read it whole.
  if (status == 0 && !app.database_path.empty()) note_store_closed(app.database_path);
  return status;
}

}  // namespace orv
