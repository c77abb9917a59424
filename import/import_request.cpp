#include "import/import_request.hpp"

#include <system_error>
#include <thread>

#include "bridge/attempt_queries.hpp"
#include "bridge/edit.hpp"
#include "commands/events.hpp"
#include "core/clock.hpp"
#include "commands/providers.hpp"
#include "core/console.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "embedded/import_script_files.hpp"
#include "scripts/chatgpt_page.hpp"
#include "scripts/claude_page.hpp"
#include "scripts/page_scripts.hpp"
#include "scripts/script_template.hpp"
#include "windows/load_error_page.hpp"
#include "windows/service_webviews.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

constexpr const char* kImportAfterSignIn = "sync again";
constexpr const char* kUnchanged = "The local copy is unchanged.";

std::string_view import_file(std::string_view name) {
  return embedded_text(embedded::import_script_files(), name);
}

// The ChatGPT page scripts that read a conversation, in the order they are joined: the picture
// check, the extraction (a message's turns, the match with the visible tail, the branch and its
// turns), the page-capture and conversation-reading pieces; the script's own body comes last.
// The reader knows the pending import record, so every road can tell a forced import under way.
constexpr std::string_view kChatgptReaderPieces[] = {
    "picture_bytes.js", "chatgpt_extract_message.js", "chatgpt_extract_tail.js", "chatgpt_extract.js",
    "chatgpt_capture.js", "chatgpt_conversation.js"};

Result<std::string> chatgpt_reader_script(const ProviderHosts& hosts, const CallOptions& calls,
                                          std::string_view body_file, ScriptValues values) {
  std::string text;
  for (std::string_view name : kChatgptReaderPieces) {
    std::string_view piece = import_file(name);
    if (piece.empty()) return fail("the ChatGPT import script is not built in");
    text += piece;
    text += '\n';
  }
  std::string_view body = import_file(body_file);
  if (body.empty()) return fail("the ChatGPT import script is not built in");
  text += body;
  values["KEY"] = Json(kPendingImportKey);
  values["LEAVING"] = Json(kPageLeavingKey);
  return build_chatgpt_page_script(text, calls, std::move(values), hosts);
}

// Where a page is: on one of the hosts, by equality or as a subdomain, never by a substring.
bool page_on(const Platform& p, const std::string& label, const std::vector<std::string>& hosts,
             const std::vector<std::string>& schemes) {
  auto url = p.current_url(label);
  return url && origin_on_hosts(*url, hosts, schemes);
}

Status go_home(App& app, const std::string& label, const std::string& home) {
  auto parsed = parse_url(home);
  if (!parsed) return fail(url_parse_error_message(std::move(parsed).take_error()));
  if (auto went = app.platform.navigate(label, serialize_url(*parsed)); !went) {
    return fail(window_error_text(std::move(went).take_error()));
  }
  return ok_status();
}

Result<Json> import_claude(App& app, WindowsState& windows, const std::string& remote_thread_id) {
  Platform& p = app.platform;
  if (!p.has_window(kClaudeLabel)) return fail("claude-service not found");
  // A sign-in page is left to the user typing into it: nothing sends it home.
  if (auto signing_in = require_not_signing_in(p, app.hosts, kClaudeService, kImportAfterSignIn); !signing_in) {
    return std::move(signing_in).take_error();
  }
  if (!page_on(p, kClaudeLabel, app.hosts.claude, app.hosts.schemes)) {
    if (auto home = go_home(app, kClaudeLabel, provider_home_address(app.hosts, kClaudeService)); !home) {
      return std::move(home).take_error();
    }
    return fail("Open and log into the Claude provider window before importing.");
  }
  auto script = build_claude_import_script(app.hosts, remote_thread_id);
  if (!script) return std::move(script).take_error();
  if (app.provider_page_loading.claude) {
    // The page is on its way to another address (opening the thread navigates it): the import
    // runs in the page that arrives.
    std::lock_guard lock(windows.pending_claude_import.mu);
    windows.pending_claude_import.script = std::move(*script);
    say("[provider-import] the Claude import waits for the page being loaded");
    return Json(nullptr);
  }
  if (auto ran = p.eval_script(kClaudeLabel, *script); !ran) {
    return fail(window_error_text(std::move(ran).take_error()));
  }
  return Json(nullptr);
}

// A forced sync reloads or leaves the ChatGPT page: a send on its way there (of any thread)
// would end with the document, so the sync is refused until it has ended.
Status refuse_while_a_send_runs(App& app) {
  if (app.database_path.empty()) return ok_status();  // no store yet: no send either
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  auto now = now_ms();
  if (!now) return fail(now.error());
  auto live = count_sends_on_their_way(*db, kChatgptService, *now - kEditSendWindowMs);
  if (!live) return db_fail(live.error());
  if (*live > 0) return fail(kSyncWaitsForSendText);
  return ok_status();
}

Result<Json> import_chatgpt(App& app, WindowsState& windows, const std::string& remote_thread_id, bool forced,
                            const ImportKick& kick) {
  Platform& p = app.platform;
  const std::string label = kChatgptLabel;
  if (!p.has_window(label)) {
    if (auto built = create_chatgpt_service_webview(app, windows); !built) return std::move(built).take_error();
  }
  auto url = p.current_url(label);
  if (!url) return fail(window_error_text(std::move(url).take_error()));
  // A sign-in page is neither sent home nor moved or raised: the user may be typing into it.
  if (auto signing_in = require_not_signing_in(p, app.hosts, kChatgptService, kImportAfterSignIn); !signing_in) {
    return std::move(signing_in).take_error();
  }
  if (!origin_on_hosts(*url, app.hosts.chatgpt, app.hosts.schemes)) {
    present_service_window(app, label);
    if (auto home = go_home(app, label, provider_home_address(app.hosts, kChatgptService)); !home) {
      return std::move(home).take_error();
    }
    return fail("Open and log into the ChatGPT provider window before importing.");
  }
  park_chatgpt_window(app, label);

  std::optional<std::string> shown;
  if (auto parsed = parse_url(*url)) shown = conversation_id_from_path(path_segments(parsed->path));

  if (!forced) {
    auto script = build_chatgpt_import_script(app.hosts, "chatgpt", remote_thread_id, false);
    if (!script) return std::move(script).take_error();
    if (auto ran = p.eval_script(label, *script); !ran) {
      return fail(window_error_text(std::move(ran).take_error()));
    }
    return Json(nullptr);
  }

  if (auto free = refuse_while_a_send_runs(app); !free) return std::move(free).take_error();
  const std::uint64_t statuses_before = import_statuses_told(app, kChatgptService, remote_thread_id);
  auto snippet = build_pending_import_snippet("chatgpt", remote_thread_id);
  if (!snippet) return std::move(snippet).take_error();
  if (auto ran = p.eval_script(label, *snippet); !ran) {
    return fail(window_error_text(std::move(ran).take_error()));
  }
  auto script = build_chatgpt_import_script(app.hosts, "chatgpt", remote_thread_id, true);
  if (!script) return std::move(script).take_error();

  const std::string id = trim_unicode(remote_thread_id);
  // Loading from now on, before the web view says it started: a send asked for next would go
  // into the document this load replaces and end with it, so it waits for the page that comes.
  if (shown && *shown == id) {
    app.provider_page_loading.chatgpt = true;
    if (auto ran = p.eval_script(label, "window.location.reload();"); !ran) {
      app.provider_page_loading.chatgpt = false;
      return fail(window_error_text(std::move(ran).take_error()));
    }
    kick(app, DelayedKick{std::move(*script), remote_thread_id, kReloadKickMs, statuses_before});
    return Json(nullptr);
  }
  // The id goes into the address as one encoded segment, whatever it holds.
  auto address = conversation_address(app.hosts, kChatgptService, id);
  if (!address) return fail(address.error());
  const std::string path = "/c/" + address->substr(address->rfind('/') + 1);
  auto target = parse_url(*address);
  if (!target) return fail(url_parse_error_message(std::move(target).take_error()));
  // The address reader takes an encoded "." or ".." segment for a step up; such an id names
  // no conversation.
  if (target->path != path) return fail(fill("not a conversation id: {}", {id}));
  app.provider_page_loading.chatgpt = true;
  if (auto went = p.navigate(label, serialize_url(*target)); !went) {
    app.provider_page_loading.chatgpt = false;
    return fail(window_error_text(std::move(went).take_error()));
  }
  kick(app, DelayedKick{std::move(*script), remote_thread_id, kNavigateKickMs, statuses_before});
  return Json(nullptr);
}

}  // namespace

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string> conversation_id_from_path(const std::vector<std::string_view>& segments) {
  if (segments.size() < 2 || segments[0] != "c") return std::nullopt;
  if (segments[1].empty()) return std::string();
  std::string id = chatgpt_conversation_id("/c/" + std::string(segments[1]));
  if (id.empty()) return std::nullopt;
  return id;
}

Result<std::string> build_chatgpt_import_script(const ProviderHosts& hosts, const std::string& service,
                                                const std::string& remote_thread_id, bool force_reload) {
  Json payload = Json::object();
  payload["service"] = service;
  payload["remoteThreadId"] = remote_thread_id;
  payload["forceReload"] = force_reload;
  payload["requestedAt"] = now_ms_or_zero();
  const CallOptions calls{.rejection_log = "[Orvanel] provider invoke failed",
                          .debug_tag = "[provider-import-json] "};
  return chatgpt_reader_script(hosts, calls, "chatgpt_import.js", {{"PAYLOAD", payload}});
}

Result<std::string> build_pending_import_snippet(const std::string& service,
                                                 const std::string& remote_thread_id) {
  Json record = Json::object();
  record["service"] = service;
  record["remoteThreadId"] = remote_thread_id;
  record["forceReload"] = true;
  record["requestedAt"] = now_ms_or_zero();
  auto store = session_storage_snippet(kPendingImportKey, record);
  if (!store) return store;
  // The page is reloaded or left right after: it is marked as given up, so that a delayed
  // kick arriving before the new page does not read the conversation in it.
  auto leaving = render_script("window[__LEAVING__] = true;\n", {{"LEAVING", Json(kPageLeavingKey)}});
  if (!leaving) return leaving;
  return *store + "\n" + *leaving;
}

Result<std::string> build_claude_import_script(const ProviderHosts& hosts,
                                               const std::string& remote_thread_id) {
  std::string_view pictures = import_file("picture_bytes.js");
  std::string_view own = import_file("claude_import.js");
  if (pictures.empty() || own.empty()) return fail("the Claude import script is not built in");
  const std::string body = std::string(pictures) + "\n" + std::string(own);
  const CallOptions calls{.rejection_log = "[Orvanel] claude import invoke failed",
                          .debug_tag = "[claude-import] "};
  Json payload = Json::object();
  payload["remoteThreadId"] = remote_thread_id;
  return build_claude_page_script(body, calls, {{"PAYLOAD", payload}}, hosts);
}

Result<std::string> pending_import_resume_script(const ProviderHosts& hosts) {
  // The calling functions as the page had them when the script started.
  const CallOptions calls{.rejection_log = "[Orvanel] provider invoke failed",
                          .resolve_once = true,
                          .debug_tag = "[provider-import-json] "};
  return chatgpt_reader_script(hosts, calls, "pending_import_resume.js", {});
}

void park_chatgpt_window(App& app, const std::string& label) {
  Platform& p = app.platform;
  auto visible = p.is_visible(label);
  const bool was_visible = visible && *visible;
  if (p.has_window(kWorkspaceLabel)) {
    if (auto pos = p.outer_position(kWorkspaceLabel)) (void)p.set_outer_position(label, *pos);
    if (auto size = p.outer_size(kWorkspaceLabel)) (void)p.set_inner_size(label, *size);
  } else {
    (void)p.set_outer_position(label, kFallbackPlace);
    (void)p.set_inner_size(label, kFallbackSize);
  }
  if (!was_visible) (void)p.hide_window(label);
}

void run_delayed_import_kick(App& app, DelayedKick kick, const KickSleep& sleep) {
  sleep(std::chrono::milliseconds(kick.delay_ms));
  app.platform.run_on_main([&app, kick = std::move(kick)] {
    Platform& p = app.platform;
    // The forced sync waits for an outcome: a kick that cannot run gives it one.
    auto give_up = [&app, &kick](const std::string& line, const std::string& message) {
      if (import_statuses_told(app, kChatgptService, kick.remote_thread_id) != kick.statuses_before) {
        say("[provider-import] delayed import kick not run (" + line + "); the sync has its status already");
        return;
      }
      say_error("[provider-import] delayed import kick " + line);
      emit_provider_import_failed(app, kChatgptService, kick.remote_thread_id, message);
    };
    if (!p.has_window(kChatgptLabel)) {
      give_up("failed: provider window missing",
              "The ChatGPT window was closed before the conversation was read: sync again. " + std::string(kUnchanged));
      return;
    }
    // The page may have moved off ChatGPT meanwhile (a redirect, the user's own navigation, a
    // sign-in page).
    auto on = require_not_signing_in(p, app.hosts, kChatgptService, kImportAfterSignIn);
    if (on) on = require_service_page(p, app.hosts, kChatgptService);
    if (!on) {
      give_up("refused: " + on.error(), on.error() + " " + kUnchanged);
      return;
    }
    if (auto ran = p.eval_script(kChatgptLabel, kick.script); !ran) {
      const std::string why = window_error_text(std::move(ran).take_error());
      give_up("failed: " + why,
              "The ChatGPT window did not run the import (" + why + "): sync again. " + kUnchanged);
      return;
    }
    say("[provider-import] delayed import kick evaluated");
  });
}

void spawn_delayed_import_kick(App& app, DelayedKick kick) {
  try {
    std::thread([&app, kick = std::move(kick)]() mutable {
      run_delayed_import_kick(app, std::move(kick), [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    }).detach();
  } catch (const std::system_error&) {
    say_error("[provider-import] delayed import kick failed: failed to spawn thread");
  }
}

Result<Json> import_provider_thread(App& app, WindowsState& windows, const std::string& service,
                                    const std::string& remote_thread_id,
                                    std::optional<bool> force_reload, const ImportKick& kick) {
  if (trim_unicode(remote_thread_id).empty()) return fail("remote_thread_id is required");
  if (auto conversation = require_provider_conversation(service, remote_thread_id); !conversation) {
    return std::move(conversation).take_error();
  }
  if (service == "claude" || service == "chatgpt") {
    if (auto unreachable = remind_provider_unreachable(app, windows, service)) return fail(*unreachable);
  }
  if (service == "claude") return import_claude(app, windows, remote_thread_id);
  if (service == "chatgpt") return import_chatgpt(app, windows, remote_thread_id, force_reload.value_or(false), kick);
  return fail(fill("unsupported service: {}", {service}));
}

Json provider_import_failed(App& app, const std::string& service, const std::string& remote_thread_id,
                            const std::string& message) {
  say("[provider-import] failed for " + service + ":" + remote_thread_id + ": " + message);
  emit_provider_import_failed(app, service, remote_thread_id, message);
  return Json(nullptr);
}

}  // namespace orv
