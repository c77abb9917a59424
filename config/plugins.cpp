#include "config/plugins.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <cctype>

#include "config/access.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

using PluginBody = std::function<Result<Json>(App& app, const PageCall& call)>;

// Event names as pages may subscribe to them: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    return fail(fill("invalid args `{}` for command: expected a text", {key}));
  }
  return args[key].get<std::string>();
}

// Every event reaches every web view (Platform::emit); a subscription only needs an id that
// the page hands back when it unsubscribes.
std::atomic<std::int64_t> next_listener_id{1};

Result<Json> event_listen(App&, const PageCall& call) {
  auto event = text_arg(call.args, "event");
  if (!event) return std::move(event).take_error();
  if (!valid_event_name(*event)) return fail(fill("invalid event name: {}", {*event}));
  return Json(next_listener_id.fetch_add(1));
}

Result<Json> event_unlisten(App&, const PageCall& call) {
  auto event = text_arg(call.args, "event");
  if (!event) return std::move(event).take_error();
  if (!valid_event_name(*event)) return fail(fill("invalid event name: {}", {*event}));
  return Json(nullptr);
}

Result<Json> shell_open(App& app, const PageCall& call) {
  auto path = text_arg(call.args, "path");
  if (!path) return std::move(path).take_error();
  // Naming the program to open with would let a page start any program.
  if (call.args.contains("with") && !call.args["with"].is_null()) {
    return fail("opening with a named program is not allowed");
  }
  if (auto ok = check_link_to_open(*path); !ok) return std::move(ok).take_error();
  if (auto st = app.platform.open_with_default_handler(*path); !st) {
    return std::move(st).take_error();
  }
  return Json(nullptr);
}

// A page may drag only the window it lives in.
Result<Json> window_start_dragging(App& app, const PageCall& call) {
  if (auto st = app.platform.start_dragging(call.from.window_label); !st) {
    return std::move(st).take_error();
  }
  return Json(nullptr);
}

// Registered with no update source: there is never an update.
Result<Json> updater_check(App&, const PageCall&) { return Json(nullptr); }
Result<Json> updater_no_source(App&, const PageCall&) {
  return fail("the updater has no update source");
}

const std::map<std::string, PluginBody>& plugin_bodies() {
  static const std::map<std::string, PluginBody> bodies = {
      {"plugin:event|listen", event_listen},
      {"plugin:event|unlisten", event_unlisten},
      {"plugin:shell|open", shell_open},
      {"plugin:window|start_dragging", window_start_dragging},
      {"plugin:updater|check", updater_check},
      {"plugin:updater|download", updater_no_source},
      {"plugin:updater|download_and_install", updater_no_source},
      {"plugin:updater|install", updater_no_source},
  };
  return bodies;
}

// "plugin:<name>|<command>" -> name
std::string plugin_name(const std::string& key) {
  std::string rest = key.substr(7);
  return rest.substr(0, rest.find('|'));
}

bool plugin_registered(const std::string& name) {
  for (const auto& [key, body] : plugin_bodies()) {
    if (plugin_name(key) == name) return true;
  }
  return false;
}

}  // namespace

namespace {

// Longer addresses are refused before anything reads them.
constexpr std::size_t kMaxLinkLength = 64 * 1024;

bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// What the link opener accepts, read by hand and in one pass: "mailto:", "tel:", "http://" or
// "https://" (as written, at the very start), a word character, then at least one more
// character. Page input never reaches a backtracking matcher.
bool opener_accepts(const std::string& url) {
  for (const char* prefix : {"mailto:", "tel:", "http://", "https://"}) {
    std::size_t n = std::char_traits<char>::length(prefix);
    if (url.compare(0, n, prefix) != 0) continue;
    if (url.size() >= n + 2 && is_word_char(static_cast<unsigned char>(url[n]))) return true;
  }
  return false;
}

}  // namespace

Status check_link_to_open(const std::string& url) {
  if (url.size() > kMaxLinkLength) {
    return fail(fill("refusing to open a link longer than {} characters",
                     {std::to_string(kMaxLinkLength)}));
  }
  // The scheme as a URL parser reads it: a letter, then letters, digits, "+", "-", "."; ":".
  std::size_t i = 0;
  while (i < url.size() && (url[i] == ' ' || url[i] == '\t')) ++i;
  std::size_t start = i;
  std::string scheme;
  if (i < url.size() && std::isalpha(static_cast<unsigned char>(url[i]))) {
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.')) {
      ++i;
    }
    if (i < url.size() && url[i] == ':') scheme = url.substr(start, i - start);
  }
  if (scheme.empty()) return fail("relative URL without a base");
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return fail(fill("refusing to open '{}' link", {scheme}));
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("refusing to open a link with control characters");
  }
  if (!opener_accepts(url)) {
    return fail(fill("refusing to open '{}': not an address the link opener accepts", {url}));
  }
  return ok_status();
}

void handle_plugin_call(App& app, PageCall call) {
  const std::string& key = call.command;
  // Sub-frames never reach a handler through the bridge; should one ever, it gets nothing.
  if (!call.from.top_frame || key.rfind("plugin:", 0) != 0) {
    call.reply.reject(fill("Command {} not allowed by ACL", {key}));
    return;
  }
  if (auto st = check_plugin_access(access_table(), key, call.from); !st) {
    call.reply.reject(st.error());
    return;
  }
  auto it = plugin_bodies().find(key);
  if (it == plugin_bodies().end()) {
    std::string name = plugin_name(key);
    call.reply.reject(plugin_registered(name) ? fill("Command {} not found", {key})
                                              : fill("plugin {} not found", {name}));
    return;
  }
  Result<Json> answer = fail("plugin command failed");
  try {
    answer = it->second(app, call);
  } catch (const std::exception& e) {
    answer = fail(e.what());
  }
  if (answer) {
    call.reply.resolve(std::move(*answer));
  } else {
    call.reply.reject(answer.error());
  }
}

}  // namespace orv
