#include "import/bind_import.hpp"

#include <mutex>

#include "commands/events.hpp"
#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "import/artifact_scan.hpp"
#include "import/artifacts.hpp"
#include "import/conversation_check.hpp"
#include "import/index.hpp"
#include "import/finish.hpp"
#include "import/import_request.hpp"
#include "import/imported_turn.hpp"
#include "import/new_chat_join.hpp"
#include "import/row_queries.hpp"

namespace orv {

namespace {

// A capture the page could not read changed nothing: the failure says what the store keeps of
// the conversation, when it holds any of it.
std::string with_kept_copy(App& app, const std::string& service, const std::string& remote,
                           const std::string& message) {
  auto db = open_store(app.database_path);
  if (!db) return message;
  auto thread = find_thread_id_by_remote(*db, service, remote);
  if (!thread || thread->empty()) return message;
  auto turns = count_thread_turns(*db, *thread);
  if (!turns || *turns <= 0) return message;
  std::string kept = fill("Nothing was changed; the {} stored {} kept.",
                          {std::to_string(*turns), *turns == 1 ? "turn is" : "turns are"});
  return message.empty() ? kept : trim_unicode(message) + " " + kept;
}

// The conversations the list brought that a New Chat's cut-off send may have made are imported
// at once: the import of the one holding the send's own message joins it to the New Chat, so the
// thread list does not hold the message twice. A listing that covers the time since the click
// and leaves none to import settles the send as never arrived.
constexpr std::size_t kNewChatImportsAsked = 5;
void import_what_a_new_chat_may_join(App& app, WindowsState& windows, const std::string& service,
                                     const std::vector<ThreadRecord>& listed_now,
                                     std::optional<std::int64_t> covered_since) {
  auto db = open_store(app.database_path);
  if (!db) return;
  auto listed = conversations_a_new_chat_may_join(*db, service);
  if (!listed) {
    say_error("[provider-index] conversations a New Chat may join not read: " + listed.error());
    return;
  }
  if (listed->size() > kNewChatImportsAsked) listed->resize(kNewChatImportsAsked);
  for (const auto& remote : *listed) {
    if (auto asked = import_provider_thread(app, windows, service, remote, false); !asked) {
      say_error("[provider-index] import of " + remote + " not asked: " + asked.error());
    }
  }
  auto now = now_ms();
  if (!now) return;
  std::vector<std::string> remotes;
  for (const auto& t : listed_now) remotes.push_back(t.remote_thread_id);
  if (auto settled = settle_new_chat_sends_not_listed(*db, service, remotes, covered_since, *now); !settled) {
    say_error("[provider-index] cut-off New Chat sends not settled: " + settled.error());
  }
}

// The thread list: a refresh asks for a listing under its id; the listing's report, done or
// failed, hands the id back.
void bind_listing(BodyTable& t, WindowsState& windows) {
  t["refresh_provider_threads"] = [&windows](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    return as_null(refresh_provider_threads(app, windows, a.text("service"), a.opt_text("requestId").value_or("")));
  };
  t["provider_index_failed"] = [&windows](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    const std::string request_id = a.opt_text("requestId").value_or("");
    listing_reported(windows, a.text("service"), request_id);
    provider_index_failed(app, a.text("service"), a.text("message"), request_id);
    return Json(nullptr);
  };
  t["finish_provider_thread_index"] = [&windows](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    const std::string service = a.text("service");
    const std::string request_id = a.opt_text("requestId").value_or("");
    listing_reported(windows, service, request_id);
    auto stored = finish_provider_thread_index(app, service, a.records<ProviderThreadInput>("threads"), request_id);
    if (!stored) return std::move(stored).take_error();
    import_what_a_new_chat_may_join(app, windows, service, *stored, a.opt_integer("coveredSince"));
    Json list = Json::array();
    for (const auto& thread : *stored) list.push_back(result_form(thread));
    return list;
  };
}

}  // namespace

void bind_import(BodyTable& t, ImportState& imports, BridgeState& bridge, WindowsState& windows) {
  t["attach_provider_artifacts"] = [](App& app, const CallOrigin& from, const Args& a) -> Result<Json> {
    auto updated = attach_provider_artifacts(
        service_of_window(from.window_label), a.text("service"), a.text("remoteThreadId"),
        a.records<ProviderArtifactInput>("artifacts"), [&app] { return open_store(app.database_path); },
        [&app](const std::string& thread_id) { emit_provider_artifacts_updated(app, thread_id); });
    if (!updated) return std::move(updated).take_error();
    return Json(*updated);
  };
  t["import_provider_thread"] = [&windows](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    return import_provider_thread(app, windows, a.text("service"), a.text("remoteThreadId"),
                                  a.opt_boolean("forceReload"));
  };
  t["provider_import_failed"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    const std::string service = a.text("service"), remote = a.text("remoteThreadId");
    return provider_import_failed(app, service, remote, with_kept_copy(app, service, remote, a.text("message")));
  };

  bind_listing(t, windows);
  t["check_chatgpt_conversation_exists"] = [&imports](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    auto exists = check_chatgpt_conversation_exists(app, imports.conversation_checks, a.text("conversationId"));
    if (!exists) return std::move(exists).take_error();
    return conversation_check_json(*exists);
  };
  t["store_conversation_check_result"] = [&imports](App&, const CallOrigin& from, const Args& a) -> Result<Json> {
    auto stored = store_conversation_check_result(imports.conversation_checks, from, a.text("token"),
                                                  a.opt_boolean("exists"));
    if (!stored) return std::move(stored).take_error();
    return Json(nullptr);
  };
  // A task: a large capture's store work keeps no window waiting. Imports still run one at a
  // time, each whole (its decision, its writes and its event) before the next begins.
  t["finish_provider_thread_import"] = [&bridge, &windows](App& app, const CallOrigin& from, const Args& a) -> Result<Json> {
    static std::mutex one_import_at_a_time;
    std::lock_guard<std::mutex> lock(one_import_at_a_time);
    ImportRequest request;
    request.service = a.text("service");
    request.remote_thread_id = a.text("remoteThreadId");
    request.title = a.text("title");
    request.turns = a.records<ProviderImportTurnInput>("turns");
    normalise_captured_turns(request.turns);
    request.silent = a.opt_boolean("silent").value_or(false);
    request.debug_info = a.json("debugInfo");
    request.updated_at = a.opt_integer("updatedAt");
    request.created_at = a.opt_integer("createdAt");
    // Drawings of a Claude conversation are collected beside the import, never in its way;
    // only for an import the command will go on with.
    if (service_of_window(from.window_label) == request.service &&
        is_provider_conversation(request.remote_thread_id) && !trim_unicode(request.title).empty() &&
        import_wants_artifact_scan(request.service, request.turns)) {
      start_claude_artifact_scan(app, windows, request.remote_thread_id);
    }
    ImportEnv env;
    env.database_path = app.database_path;
    env.approvals = &bridge.branch_switches;
    env.clock = [] { return now_ms(); };
    env.emit = [&app](const ImportStatusPayload& p) { emit_provider_import_status(app, p); };
    env.emit_failed = [&app](const std::string& service, const std::string& remote, const std::string& message) {
      emit_provider_import_failed(app, service, remote, message);
    };
    auto thread = finish_provider_thread_import(service_of_window(from.window_label), request, env);
    if (!thread) return std::move(thread).take_error();
    return result_form(*thread);
  };
}

}  // namespace orv
