#include "import/finish.hpp"

#include <fstream>
#include <system_error>

#include "commands/providers.hpp"
#include "core/console.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "import/imported_turn.hpp"
#include "import/index.hpp"
#include "import/new_chat_join.hpp"
#include "import/pending.hpp"

namespace orv {

void write_import_debug_capture(const std::filesystem::path& database_path, std::int64_t captured_at,
                                const ImportRequest& req) {
  const std::filesystem::path folder = database_path.parent_path();
  if (database_path.empty() || folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  Json capture = Json::object();
  capture["capturedAt"] = captured_at;
  capture["debug"] = req.debug_info;
  capture["remoteThreadId"] = req.remote_thread_id;
  capture["service"] = req.service;
  std::ofstream out(folder / kImportDebugFileName, std::ios::binary | std::ios::trunc);
  out << capture.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The pictures the page could not fetch, as its reader counted them; the user is told, since
// the turns that had them come without them.
void note_pictures_not_fetched(const ImportRequest& req, ImportStatusPayload& event) {
  if (!req.debug_info.is_object() || !event.message) return;
  const Json& missing = req.debug_info.value("picturesNotFetched", Json());
  const Json& asked = req.debug_info.value("picturesAsked", Json());
  if (!missing.is_number_integer() || !asked.is_number_integer()) return;
  const auto n = missing.get<std::int64_t>();
  if (n <= 0) return;
  *event.message += fill(" {} of {} pictures could not be fetched from {}.",
                         {std::to_string(n), std::to_string(asked.get<std::int64_t>()), provider_name(req.service)});
}

// A capture of the rendered page stands in for a conversation the page could not read: the
// user is told so, and why, whatever the outcome.
void note_conversation_not_read(const ImportRequest& req, ImportStatusPayload& event) {
  if (capture_source(event.import_source) != CaptureSource::dom || !event.message) return;
  std::string why;
  if (req.debug_info.is_object()) {
    const Json& reason = req.debug_info.value("unreadReason", Json());
    if (reason.is_string()) why = trim_unicode(reason.get<std::string>());
  }
  *event.message += fill(" {}'s conversation could not be read{}; the import used the messages its page shows.",
                         {provider_name(req.service), why.empty() ? std::string() : " (" + why + ")"});
}

Result<ThreadRecord> told_failure(const ImportRequest& req, ImportEnv& env, Result<ThreadRecord> answer) {
  if (!answer && env.emit_failed) env.emit_failed(req.service, req.remote_thread_id, answer.error());
  return answer;
}

}  // namespace

Result<ThreadRecord> run_provider_import(Db& db, const ImportRequest& req, std::int64_t now, ImportEnv& env) {
  // Before the decision, whose upsert would make the conversation a thread of its own.
  if (auto joined = join_new_chat_send(db, req); !joined) {
    say_error("[provider-import] a cut-off New Chat send not matched: " + joined.error());
  }
  BranchSwitchStore none;
  auto decision = decide_import(db, req, now, env.approvals ? *env.approvals : none);
  if (!decision) return told_failure(req, env, std::move(decision).take_error());
  // Judged on the stored copy as it was before this capture is applied; settled by an accepted
  // outcome with its other writes.
  ApplyEnv apply{env.clock, env.probe, {}};
  if (auto judged = sends_awaiting_sync(db, decision->context.thread_id, req.turns); !judged) {
    say_error("[provider-import] sends awaiting this sync not read: " + judged.error());
  } else {
    apply.awaiting = std::move(*judged);
  }
  ImportFinish finish = apply_import(db, req, *decision, apply);
  if (finish.event) {
    note_pictures_not_fetched(req, *finish.event);
    note_conversation_not_read(req, *finish.event);
    // A refusal answers with the words its status shows.
    if (!finish.answer && finish.event->status == "failed" && finish.event->message) {
      finish.answer = fail(*finish.event->message);
    }
    if (env.emit) env.emit(*finish.event);
    return std::move(finish.answer);
  }
  return told_failure(req, env, std::move(finish.answer));
}

Result<ThreadRecord> finish_provider_thread_import(const std::optional<std::string>& caller_service,
                                                   const ImportRequest& req, ImportEnv& env) {
  if (!caller_service || *caller_service != req.service) {
    return fail(fill("finish_provider_thread_import refused: the calling window is not the {} window",
                     {req.service}));
  }
  // Before anything is written: a thread with no provider conversation yet is the user's alone.
  if (!trim_unicode(req.remote_thread_id).empty() && !is_provider_conversation(req.remote_thread_id)) {
    return fail(not_a_provider_conversation_text("finish_provider_thread_import", trim_unicode(req.remote_thread_id)));
  }
  say(fill("[provider-import] importing {} turns from {}:{}",
           {std::to_string(req.turns.size()), req.service, req.remote_thread_id}));
  if (!req.debug_info.is_null()) {
    auto at = env.clock();
    write_import_debug_capture(env.database_path, at ? *at : 0, req);
  }
  if (trim_unicode(req.service).empty() || trim_unicode(req.remote_thread_id).empty() ||
      trim_unicode(req.title).empty()) {
    return told_failure(req, env, fail(kImportFieldsRequiredText));
  }
  auto db = open_store(env.database_path);
  if (!db) return told_failure(req, env, db_fail(db.error()));
  auto now = env.clock();
  if (!now) return told_failure(req, env, std::move(now).take_error());
  return run_provider_import(*db, req, *now, env);
}

}  // namespace orv
