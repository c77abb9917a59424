#include "commands/bind_misc.hpp"

#include <chrono>
#include <cstdio>

#include "core/debug_log.hpp"
#include "core/preferences.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/main_thread.hpp"

namespace orv {

namespace {

// How long a task waits for the main thread to start the link opener.
constexpr auto kOpenerWait = std::chrono::seconds(20);

Result<Json> debug_log_command(App& app, const CallOrigin&, const Args& args) {
  const std::string& message = args.text("message");
  std::string line = "[Orvanel] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  debug_log(app.data_dir, message);
  return Json(nullptr);
}

Result<Json> get_preference_command(App& app, const CallOrigin&, const Args& args) {
  auto store = app_preferences(app);
  if (!store) return std::move(store).take_error();
  auto value = preference_text(**store, args.text("key"));
  if (!value) return std::move(value).take_error();
  return optional_json(*value);
}

Result<Json> save_preference_command(App& app, const CallOrigin&, const Args& args) {
  auto store = app_preferences(app);
  if (!store) return std::move(store).take_error();
  return as_null(store_preference(**store, args.text("key"), args.text("value")));
}

// The opener is a main-thread service and this command runs as a task: hand the call to the
// main thread and wait for its answer. The shared state outlives a wait that gives up.
Status open_on_main(Platform& platform, const std::string& address) {
  auto opened = wait_on_main<Status>(platform, kOpenerWait, [&platform, address] {
    return platform.open_with_default_handler(address);
  });
  if (!opened) return fail("the link opener did not answer");
  return std::move(*opened);
}

Result<Json> open_external_command(App& app, const CallOrigin&, const Args& args) {
  auto address = checked_external_link(args.text("url"));
  if (!address) return std::move(address).take_error();
  if (auto opened = open_on_main(app.platform, *address); !opened) {
    return std::move(opened).take_error();
  }
  return Json(nullptr);
}

Result<Json> copy_to_clipboard_command(App& app, const CallOrigin&, const Args& args) {
  if (auto copied = app.platform.clipboard_set_text(args.text("text")); !copied) {
    return std::move(copied).take_error();
  }
  return Json(nullptr);
}

Result<Json> start_root_dragging_command(App& app, const CallOrigin&, const Args&) {
  if (!app.platform.has_window(kWorkspaceLabel)) return fail("overlay window not found");
  if (auto dragged = app.platform.start_dragging(kWorkspaceLabel); !dragged) {
    return std::move(dragged).take_error();
  }
  return Json(nullptr);
}

}  // namespace

Result<std::string> checked_external_link(const std::string& text) {
  auto url = parse_url(text);
  if (!url) return std::move(url).take_error();
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto") {
    return fail(fill("refusing to open '{}' link", {url->scheme}));
  }
  // The address as read and written back, not the text as passed: the opener then sees
  // exactly what was checked, with nothing for another parser to read differently.
  return serialize_url(*url);
}

void bind_misc(BodyTable& table) {
  table["debug_log"] = &debug_log_command;
  table["get_preference"] = &get_preference_command;
  table["save_preference"] = &save_preference_command;
  table["open_external"] = &open_external_command;
  table["copy_to_clipboard"] = &copy_to_clipboard_command;
  table["start_root_dragging"] = &start_root_dragging_command;
}

}  // namespace orv
