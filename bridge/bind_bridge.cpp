#include "bridge/bind_bridge.hpp"

#include "bridge/attempt_queries.hpp"
#include "bridge/attempts.hpp"
#include "bridge/reply.hpp"
#include "bridge/reports.hpp"
#include "bridge/send.hpp"
#include "bridge/user_turn.hpp"
#include "bridge/watchdog.hpp"
#include "commands/providers.hpp"
#include "commands/input_reader.hpp"
#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// The caller rule of the send commands, on a connection of its own.
Status check_caller(App& app, const CallOrigin& from, const std::string& thread_id,
                    const std::string& service, const std::optional<std::string>& attempt_id,
                    bool attempt_required) {
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  return check_bridge_caller(*db, from, thread_id, service, attempt_id, attempt_required);
}

Result<Json> append_provider_user_turn_command(App& app, const CallOrigin&, const Args& a) {
  const auto& input = a.record<ProviderUserTurnInput>("input");
  // Refused before anything is opened.
  if (auto c = check_provider_user_turn(input); !c) return std::move(c).take_error();
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  auto turn = append_provider_user_turn(*db, input);
  if (!turn) return std::move(turn).take_error();
  return result_form(*turn);
}

SendRequest send_request_of(const Args& a, const CallOrigin& from) {
  SendRequest r;
  r.thread_id = a.text("threadId");
  r.service = a.text("service");
  r.message = a.text("message");
  r.attachments = a.opt_records<BridgeAttachmentInput>("attachments");
  r.attempt_id = a.opt_text("attemptId");
  r.local_user_turn_id = a.opt_text("localUserTurnId");
  r.resumed_by_page = service_of_window(from.window_label).has_value();
  return r;
}

Result<Json> send_message_via_provider_command(App& app, BridgeState& bridge, WindowsState& windows,
                                               const CallOrigin& from, const Args& a) {
  SendRequest r = send_request_of(a, from);
  // A provider page only resumes a send of its own service that the workspace started.
  if (auto c = check_caller(app, from, r.thread_id, r.service, r.attempt_id, true); !c) {
    return std::move(c).take_error();
  }
  return send_message_via_provider(app, bridge, windows, r, [&app, &bridge](const std::string& id) {
    spawn_send_attempt_watchdog(app, bridge, id);
  });
}

Result<Json> take_bridge_attachments_command(App& app, BridgeState& bridge, const CallOrigin& from, const Args& a) {
  const std::string& attempt_id = a.text("attemptId");
  // A page takes only the attachments of a send of its own service; anything else answers
  // nothing and leaves them parked.
  if (auto own = service_of_window(from.window_label)) {
    auto db = open_store(app.database_path);
    if (!db) return db_fail(db.error());
    auto row = load_attempt_thread_and_service(*db, attempt_id);
    if (!row) {
      if (row.error().kind != DbError::Kind::NoRows) return db_fail(row.error());
      return Json::array();
    }
    if (row->service != *own) return Json::array();
  }
  return result_form(take_bridge_attachments(bridge.attachments, attempt_id));
}

// Asked, and awaited, by the send scripts right before the message goes out (the ChatGPT
// page's send button pressed, the Claude completion posted): once the answer is stored, a
// kill can no longer hide that the message may be out.
Result<Json> note_provider_send_click_command(App& app, const CallOrigin& from, const Args& a) {
  const std::string& thread_id = a.text("threadId");
  const std::string& service = a.text("service");
  const std::string& attempt_id = a.text("attemptId");
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  if (auto c = check_bridge_caller(*db, from, thread_id, service, attempt_id, true); !c) {
    return std::move(c).take_error();
  }
  // A page showing another conversation than the send's must not press: nothing goes out.
  if (auto own = check_conversation_of_send(*db, attempt_id, thread_id, a.opt_text("remoteThreadId")); !own) {
    return std::move(own).take_error();
  }
  auto now = now_ms();
  if (!now) return std::move(now).take_error();
  auto noted = note_send_click(*db, attempt_id, *now);
  if (!noted) return std::move(noted).take_error();
  // A New Chat whose conversation is already made is bound now: a kill from here on leaves
  // a thread its next sync imports, and that sync settles this send.
  if (*noted) bind_local_thread(*db, thread_id, a.opt_text("remoteThreadId"));
  // Asked again as the page's request leaves, with the message's id: the evidence a later
  // sync knows the send's conversation by.
  if (auto message = a.opt_text("messageId"); *noted && message) {
    if (auto kept = note_sent_message(*db, attempt_id, trim_unicode(*message)); !kept) {
      return std::move(kept).take_error();
    }
  }
  return Json(*noted);
}

Result<Json> provider_bridge_status_command(App& app, const CallOrigin& from, const Args& a) {
  BridgeReport r{a.text("threadId"), a.text("service"), a.opt_text("attemptId"), a.text("status"),
                 a.opt_text("message")};
  if (auto c = check_caller(app, from, r.thread_id, r.service, r.attempt_id, false); !c) {
    return std::move(c).take_error();
  }
  return as_null(provider_bridge_status(app, r));
}

Result<Json> provider_bridge_failed_command(App& app, const CallOrigin& from, const Args& a) {
  BridgeReport r{a.text("threadId"), a.text("service"), a.opt_text("attemptId"), "failed",
                 a.text("message")};
  if (auto c = check_caller(app, from, r.thread_id, r.service, r.attempt_id, false); !c) {
    return std::move(c).take_error();
  }
  return as_null(provider_bridge_failed(app, r));
}

Result<Json> stream_provider_bridge_turn_command(App& app, const CallOrigin& from, const Args& a) {
  StreamedTurn s;
  s.thread_id = a.text("threadId");
  s.service = a.text("service");
  s.attempt_id = a.text("attemptId");
  s.assistant_text = a.text("assistantText");
  s.assistant_rendered_html = a.opt_text("assistantRenderedHtml");
  s.image_urls = a.opt_texts("imageUrls");
  s.is_final = a.opt_boolean("isFinal").value_or(false);
  s.remote_thread_id = a.opt_text("remoteThreadId");
  if (auto c = check_caller(app, from, s.thread_id, s.service, s.attempt_id, true); !c) {
    return std::move(c).take_error();
  }
  auto turn = stream_provider_bridge_turn(app, s);
  if (!turn) return std::move(turn).take_error();
  return result_form(*turn);
}

FinishedTurn finished_turn_of(const Args& a) {
  FinishedTurn f;
  f.thread_id = a.text("threadId");
  f.service = a.text("service");
  f.attempt_id = a.opt_text("attemptId");
  f.assistant_text = a.text("assistantText");
  f.assistant_rendered_html = a.opt_text("assistantRenderedHtml");
  f.capture_diagnostics = a.json("captureDiagnostics");
  f.image_urls = a.opt_texts("imageUrls");
  f.remote_url = a.opt_text("remoteUrl");
  f.remote_thread_id = a.opt_text("remoteThreadId");
  f.source_node_id = a.opt_text("sourceNodeId");
  return f;
}

Result<Json> finish_provider_bridge_turn_command(App& app, const CallOrigin& from, const Args& a) {
  FinishedTurn f = finished_turn_of(a);
  if (auto c = check_caller(app, from, f.thread_id, f.service, f.attempt_id, true); !c) {
    return std::move(c).take_error();
  }
  auto turn = finish_provider_bridge_turn(app, f);
  if (!turn) return std::move(turn).take_error();
  return result_form(*turn);
}

}  // namespace

void bind_bridge(BodyTable& t, BridgeState& bridge, WindowsState& windows) {
  t["append_provider_user_turn"] = append_provider_user_turn_command;
  t["send_message_via_provider"] = [&bridge, &windows](App& app, const CallOrigin& from, const Args& a) {
    return send_message_via_provider_command(app, bridge, windows, from, a);
  };
  t["take_bridge_attachments"] = [&bridge](App& app, const CallOrigin& from, const Args& a) {
    return take_bridge_attachments_command(app, bridge, from, a);
  };
  t["note_provider_send_click"] = note_provider_send_click_command;
  t["provider_bridge_status"] = provider_bridge_status_command;
  t["provider_bridge_failed"] = provider_bridge_failed_command;
  t["stream_provider_bridge_turn"] = stream_provider_bridge_turn_command;
  t["finish_provider_bridge_turn"] = finish_provider_bridge_turn_command;
  bind_bridge_followups(t, bridge);
}

}  // namespace orv
