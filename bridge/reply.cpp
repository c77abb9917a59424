/*
 * Takes the replies a provider page reports and turns them into assistant turns, stored rows and
 * events. Partial streams are only shown; a final stream and a finish are stored, each after
 * checks that the attempt may still act and that the conversation is the send's own. Both look up
 * the reply by attempt id, so a later report updates the row of an earlier one instead of adding a
 * second. The raw JSON kept with a turn tells a finished reply from a streamed one, and length
 * comparisons keep a truncated capture from replacing a fuller one. Events go out after the writes
 * they announce.
 */
#include "bridge/reply.hpp"

#include "bridge/attempt_queries.hpp"
#include "bridge/attempts.hpp"
#include "bridge/user_turn.hpp"
#include "commands/events.hpp"
#include "core/console.hpp"
#include "core/local_store.hpp"
#include "core/rows.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/turn_rows.hpp"

namespace orv {

namespace {

// An absent list and an empty one both give an empty array, so imageUrls in the raw JSON is an
// array in either case.
Json image_list(const std::optional<std::vector<std::string>>& urls) {
  Json list = Json::array();
  if (urls) {
    for (const auto& u : *urls) list.push_back(u);
  }
  return list;
}

std::int64_t has_images_of(const std::optional<std::vector<std::string>>& urls) {
  return urls && !urls->empty() ? 1 : 0;
}

// The stored raw JSON as an object; an empty one when it is absent or does not parse.
Json stored_raw_object(const TurnRecord& turn) {
  if (!turn.content_raw_json) return Json::object();
  Json parsed = Json::parse(*turn.content_raw_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// A reply the finish stored (only the finish writes this member): what the page captured of
// the finished message, which a later stream of the same send never replaces.
bool finished_reply(const Json& raw) { return raw.contains("hasProviderRenderedHtml"); }

// A reply as the bridge makes it: no artifact, no provider time.
TurnRecord assistant_turn(std::string id, const std::string& thread_id, std::optional<std::string> html,
                          std::string raw_json, std::int64_t created_at, std::int64_t has_images) {
  TurnRecord t;
  t.id = std::move(id);
  t.thread_id = thread_id;
  t.role = "assistant";
  t.content_rendered_html = std::move(html);
  t.content_raw_json = std::move(raw_json);
  t.created_at = created_at;
  t.has_images = has_images;
  return t;
}

BridgeStatusPayload status_of(const std::string& thread_id, const std::string& service,
                              const std::string& status, const std::string& message,
                              const std::optional<std::string>& attempt_id) {
  return BridgeStatusPayload{thread_id, service, status, message, attempt_id};
}

}  // namespace

// A refusal is logged, not answered: the report it came with (a click note, a reply) must still
// be stored, or the attempt would stay in flight and be offered for a duplicate retry.
void bind_local_thread(Db& db, const std::string& thread_id, const std::optional<std::string>& remote_thread_id) {
  if (!remote_thread_id || blank(*remote_thread_id)) return;
  std::string remote = trim_unicode(*remote_thread_id);
  if (!is_provider_conversation(remote)) return;
  // The WHERE clause is the guard: only a local thread whose remote id is still a placeholder is
  // bound. A thread already tied to a conversation matches no row, which is not an error, so the
  // call can be repeated with each report.
  auto up = db.run("UPDATE threads SET remote_thread_id = ?2 WHERE id = ?1 AND origin_kind = 'local' AND " +
                       placeholder_remote_sql(),
                   thread_id, remote);
  if (!up) {
    say_error("[provider-bridge] could not bind thread " + thread_id + " to " + remote + ": " +
              db_error_text(up.error()));
  }
}

// Counts code points, not bytes: "né" is three bytes but gives 2. The loop has no step of its own
// because decode_utf8_at moves `i` forward.
std::size_t unicode_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    decode_utf8_at(text, i);
    ++n;
  }
  return n;
}

// Shorter means more than 120 characters and more than a tenth below the stored text, both at
// once. Against 1000 stored, 879 is shorter but 880 is not; against 2000, 1790 is shorter but 1810
// is not. A stored reply of 120 characters or fewer is never protected by this, so small
// corrections go through.
bool is_shorter_reply(const TurnRecord& stored, std::string_view candidate) {
  std::string trimmed = trim_unicode(candidate);
  if (trimmed.empty()) return false;
  double stored_len = static_cast<double>(unicode_length(turn_plain_text(stored)));
  double cand_len = static_cast<double>(unicode_length(trimmed));
  return cand_len + 120 < stored_len && stored_len * 0.9 > cand_len;
}

namespace {

// A part of a reply as it streams: shown, never stored. The first is the page's word that the
// provider took the message.
Result<TurnRecord> show_streamed_part(App& app, const StreamedTurn& in, const std::string& html,
                                      const std::string& raw_text, std::int64_t now, std::int64_t has_images) {
  // The store serves the checks and notes of a partial, not its display: when it cannot be opened,
  // the part is still shown.
  if (auto db = open_store(app.database_path)) {
    // A partial of a send that has ended would show a second, transient reply.
    if (auto may = check_attempt_may_act(*db, in.attempt_id, AttemptAct::partial); !may) {
      return std::move(may).take_error();
    }
    // Checked before the thread is bound, so a part from another conversation can neither be shown
    // nor tie the thread to it.
    if (auto own = check_conversation_of_send(*db, in.attempt_id, in.thread_id, in.remote_thread_id); !own) {
      return std::move(own).take_error();
    }
    (void)note_streamed_reply(*db, in.attempt_id);
    bind_local_thread(*db, in.thread_id, in.remote_thread_id);
  }
  // The attempt id stands in as the turn's id, so successive parts of one send carry the same id
  // and can replace each other on screen. A stored reply gets its id from stable_turn_id instead.
  TurnRecord t = assistant_turn(in.attempt_id, in.thread_id, html, raw_text, now, has_images);
  emit_provider_bridge_reply(app, in.attempt_id, false, in.service, in.thread_id, result_form(t),
                             status_of(in.thread_id, in.service, "streaming", "Receiving reply...", in.attempt_id));
  return t;
}

// The streamed whole of a reply, stored: in place of the send's earlier stream unless it is much
// shorter, never over what a finish stored.
Result<TurnRecord> store_streamed_reply(Db& db, const StreamedTurn& in, const std::string& text,
                                        const std::string& html, const std::string& raw_text, std::int64_t now,
                                        std::int64_t has_images) {
  auto stored = find_attempt_reply_turn(db, in.thread_id, in.attempt_id);
  if (!stored) return db_fail(stored.error());
  // This comes before the binding and the writes, so a late stream changes nothing once a finish
  // has stored its reply.
  if (*stored && finished_reply(stored_raw_object(**stored))) {
    return fail("This send's reply is already stored; a later stream does not replace it.");
  }
  bind_local_thread(db, in.thread_id, in.remote_thread_id);

  TurnRecord result;
  // The stored text wins over a much shorter one: only the sync state is written, and the caller
  // gets the fuller stored turn to show.
  if (*stored && is_shorter_reply(**stored, text)) {
    result = **stored;
    say(fill("[provider-bridge] ignored shorter stream update for attempt {}; existing_chars={} candidate_chars={}",
             {in.attempt_id, std::to_string(unicode_length(turn_plain_text(result))),
              std::to_string(unicode_length(text))}));
    if (auto up = db.run("UPDATE turns SET sync_state = 'provider_pending' WHERE id = ?1", result.id); !up) {
      return db_fail(up.error());
    }
  } else if (*stored) {
    // Starting from the stored turn keeps its id and creation time; only the content and the image
    // flag change.
    result = **stored;
    result.content_rendered_html = html;
    result.content_raw_json = raw_text;
    result.has_images = has_images;
    if (auto up = db.run("UPDATE turns SET content_rendered_html = ?2, content_raw_json = ?3, "
                         "has_images = ?4, sync_state = ?5 WHERE id = ?1",
                         result.id, html, raw_text, has_images, "provider_pending");
        !up) {
      return db_fail(up.error());
    }
  } else {
    // The first stored version of this reply. The row carries the attempt id, which is how the
    // next stream or the finish finds it again.
    result = assistant_turn(stable_turn_id(in.thread_id, "assistant-stream", now, in.attempt_id), in.thread_id,
                            html, raw_text, now, has_images);
    if (auto ins = insert_turn(db, TurnRow{result, in.attempt_id, "provider_pending", std::nullopt}); !ins) {
      return db_fail(ins.error());
    }
  }
  return result;
}

}  // namespace

// Handles both kinds of stream report. Bad input is refused before the clock or the store is
// touched; then a partial takes the display path and a final one goes on to be checked, stored and
// announced.
Result<TurnRecord> stream_provider_bridge_turn(App& app, const StreamedTurn& in,
                                               const std::function<Result<std::int64_t>()>& clock) {
  std::string text = trim_unicode(in.assistant_text);
  if (blank(in.thread_id) || text.empty() || blank(in.attempt_id)) {
    return fail("thread_id, attempt_id, and assistant_text are required");
  }
  auto now = clock();
  if (!now) return fail(now.error());

  // A stream has HTML in either case, made from its text when the page sent none. The finish does
  // not do this, because there the absence of HTML matters.
  std::string html = in.assistant_rendered_html && !blank(*in.assistant_rendered_html)
                         ? *in.assistant_rendered_html
                         : plain_text_to_html(text);
  std::int64_t has_images = has_images_of(in.image_urls);
  // The raw JSON must not carry hasProviderRenderedHtml: finished_reply goes by the presence of
  // that member, and a streamed reply having it would block later streams.
  Json raw = Json::object();
  raw["attemptId"] = in.attempt_id;
  raw["imageUrls"] = image_list(in.image_urls);
  raw["streaming"] = !in.is_final;
  raw["syncState"] = in.is_final ? "provider_pending" : "streaming";
  raw["text"] = text;
  std::string raw_text = dump_compact(raw);
  if (!in.is_final) return show_streamed_part(app, in, html, raw_text, *now, has_images);

  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  // A final reply asks for a different permission than a partial, and both checks come before the
  // first write.
  if (auto may = check_attempt_may_act(*db, in.attempt_id, AttemptAct::final_reply); !may) {
    return std::move(may).take_error();
  }
  if (auto own = check_conversation_of_send(*db, in.attempt_id, in.thread_id, in.remote_thread_id); !own) {
    return std::move(own).take_error();
  }
  auto result = store_streamed_reply(*db, in, text, html, raw_text, *now, has_images);
  if (!result) return result;
  // The thread's time moves for a stored reply only; partials leave it as it was.
  if (auto up = db->run("UPDATE threads SET last_updated = ?2 WHERE id = ?1", in.thread_id, *now); !up) {
    return db_fail(up.error());
  }
  // Sent last, so a failed write returns its error without having announced a saved reply.
  emit_provider_bridge_reply(app, in.attempt_id, true, in.service, in.thread_id, result_form(*result),
                             status_of(in.thread_id, in.service, "stream_final", "Reply saved locally.",
                                       in.attempt_id));
  return result;
}

namespace {

// Builds the raw JSON of a finished reply. hasProviderRenderedHtml is written even when false,
// since its presence alone marks the reply as finished while its value says whether the page's own
// HTML came with it. A rewrite of a stored turn also states that streaming is over.
Json finished_raw(const FinishedTurn& in, const Json& attempt_value, bool has_html, bool rewrite,
                  const std::string& text) {
  Json raw = Json::object();
  raw["attemptId"] = attempt_value;
  raw["captureDiagnostics"] = in.capture_diagnostics;
  raw["hasProviderRenderedHtml"] = has_html;
  raw["imageUrls"] = image_list(in.image_urls);
  raw["sourceNodeId"] = optional_json(in.source_node_id);
  if (rewrite) raw["streaming"] = false;
  raw["syncState"] = "provider_pending";
  raw["text"] = text;
  return raw;
}

}  // namespace

namespace {

// The reply stored for the attempt the finish names, once the finish may act for it; none for a
// finish that names no attempt.
Result<std::optional<TurnRecord>> reply_the_finish_names(Db& db, const FinishedTurn& in,
                                                         const std::optional<std::string>& attempt,
                                                         const std::optional<std::string>& node_id) {
  if (!attempt) return std::optional<TurnRecord>();
  if (auto may = check_attempt_may_act(db, *attempt, AttemptAct::final_reply); !may) {
    return std::move(may).take_error();
  }
  // A reply is the send's by its own message: one another send stored is never this one's.
  if (node_id) {
    // If attempt A stored node n1, a finish for attempt B naming n1 is refused, while a repeat for
    // A passes. COALESCE matters because NULL NOT IN (...) is not true in SQL: it turns a missing
    // attempt into '', which the list excludes, so turns without an attempt do not count against
    // this one.
    auto theirs = single_int64(db,
                               "SELECT COUNT(*) FROM turns WHERE provider_node_id = ?1 AND role = 'assistant' "
                               "AND COALESCE(attempt_id, '') NOT IN ('', ?2)",
                               *node_id, *attempt);
    if (!theirs) return db_fail(theirs.error());
    if (*theirs > 0) return fail(kReplyOfAnotherSendText);
  }
  // Comes before the lookup, so a finish from the wrong conversation is refused whether or not a
  // reply is stored.
  if (auto own = check_conversation_of_send(db, *attempt, in.thread_id, in.remote_thread_id); !own) {
    return std::move(own).take_error();
  }
  auto found = find_attempt_reply_turn(db, in.thread_id, *attempt);
  if (!found) return db_fail(found.error());
  return std::move(*found);
}

// A finish of a reply stored already. A final without the page's HTML never replaces a reply
// stored with it (the plain-text rendering would stand where the provider's own was), nor does
// a much shorter one: those only add the node id. Any other takes its place, keeping what the
// earlier finish knew and this one does not (its node id, its diagnostics).
Result<TurnRecord> refresh_stored_reply(Db& db, const FinishedTurn& in, const TurnRecord& stored,
                                        const std::string& attempt, const std::optional<std::string>& html,
                                        std::int64_t has_images, std::optional<std::string> node_id,
                                        const std::string& text) {
  TurnRecord result = stored;
  const Json stored_raw = stored_raw_object(stored);
  auto rich = stored_raw.find("hasProviderRenderedHtml");
  // True when the page sent no HTML now but did for the stored reply. Turns from a stream lack the
  // member, so a plain finish may replace them.
  bool keep_rich = !html && stored.content_rendered_html && rich != stored_raw.end() && rich->is_boolean() &&
                   rich->get<bool>();
  // Either reason is enough: a plain finish is ignored even when its text is longer, and a much
  // shorter one even when it has HTML.
  if (keep_rich || is_shorter_reply(stored, text)) {
    say(fill("[provider-bridge] ignored {} final reply for attempt {}; existing_chars={} candidate_chars={}",
             {keep_rich ? "plain" : "shorter", attempt, std::to_string(unicode_length(turn_plain_text(stored))),
              std::to_string(unicode_length(text))}));
    // The node id goes into both its column and the raw JSON, or into neither when this finish has
    // none. The inner COALESCE gives json_set an object to work on, because it returns NULL for a
    // NULL document.
    if (auto up = db.run(
            "UPDATE turns SET sync_state = 'provider_pending', "
            "provider_node_id = COALESCE(?2, provider_node_id), "
            "content_raw_json = CASE WHEN ?2 IS NULL THEN content_raw_json "
            "ELSE json_set(COALESCE(content_raw_json, '{}'), '$.sourceNodeId', ?2) END "
            "WHERE id = ?1",
            stored.id, node_id);
        !up) {
      return db_fail(up.error());
    }
    // The record being returned was copied before the UPDATE, so the new node id is put into its
    // raw JSON as well. Raw JSON that does not parse to an object is left as it is.
    if (in.source_node_id && !blank(*in.source_node_id) && stored.content_raw_json) {
      Json parsed = Json::parse(*stored.content_raw_json, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) {
        parsed["sourceNodeId"] = trim_unicode(*in.source_node_id);
        result.content_raw_json = dump_compact(sorted_keys(parsed));
      }
    }
    return result;
  }
  // Works on a copy because the request is const; what the earlier finish knew is filled into it
  // before the raw JSON is built.
  FinishedTurn merged = in;
  auto stored_node = stored_raw.find("sourceNodeId");
  // The stored id is used only when this finish brought none. An empty stored string stays out of
  // node_id, so it cannot reach the provider_node_id column.
  if (!node_id && stored_node != stored_raw.end() && stored_node->is_string()) {
    merged.source_node_id = stored_node->get<std::string>();
    if (!merged.source_node_id->empty()) node_id = merged.source_node_id;
  }
  auto stored_diagnostics = stored_raw.find("captureDiagnostics");
  if (merged.capture_diagnostics.is_null() && stored_diagnostics != stored_raw.end()) {
    merged.capture_diagnostics = *stored_diagnostics;
  }
  // The rewrite flag is true here, which replaces a streamed turn's raw JSON with one that says
  // streaming is false.
  std::string raw = dump_compact(finished_raw(merged, Json(attempt), html.has_value(), true, text));
  // The rendering is replaced even when this finish has no HTML: what stood there was then made
  // from a stream's plain text or from an earlier plain finish, since keep_rich has held back the
  // page's own.
  if (auto up = db.run("UPDATE turns SET content_rendered_html = ?2, content_raw_json = ?3, "
                       "has_images = ?4, sync_state = 'provider_pending', "
                       "provider_node_id = COALESCE(?5, provider_node_id) WHERE id = ?1",
                       stored.id, html, raw, has_images, node_id);
      !up) {
    return db_fail(up.error());
  }
  // The record follows the row, so the event and the answer show what was just stored.
  result.content_rendered_html = html;
  result.content_raw_json = raw;
  result.has_images = has_images;
  return result;
}

// Completes a finish whose reply is already stored: the row is refreshed first, then the thread is
// bound, the attempt gets its reply and the thread its new time. The attempt is linked to the
// stored turn's id, so a repeated finish adds no second turn. An ignored finish takes the same
// path, because the send has ended either way.
Result<TurnRecord> finish_stored_reply(App& app, Db& db, const FinishedTurn& in, const TurnRecord& stored,
                                       const std::string& attempt, const std::optional<std::string>& html,
                                       std::int64_t has_images, const std::optional<std::string>& node_id,
                                       const std::string& text, const std::function<Result<std::int64_t>()>& clock) {
  auto refreshed = refresh_stored_reply(db, in, stored, attempt, html, has_images, node_id, text);
  if (!refreshed) return refreshed;
  TurnRecord result = std::move(*refreshed);
  // Clears the time in the returned record only; the row is not changed by it.
  result.provider_created_at = std::nullopt;
  bind_local_thread(db, in.thread_id, in.remote_thread_id);
  auto now = clock();
  if (!now) return fail(now.error());
  (void)record_send_attempt_reply(db, attempt, stored.id, SendAttemptStatus::local_final_pending_confirmation);
  if (auto up = db.run("UPDATE threads SET last_updated = ?2 WHERE id = ?1", in.thread_id, *now); !up) {
    return db_fail(up.error());
  }
  // The event carries the record after refreshing, so when the incoming text was ignored,
  // listeners still get the fuller stored reply.
  emit_provider_bridge_reply(app, attempt, true, in.service, in.thread_id, result_form(result),
                             status_of(in.thread_id, in.service, "done",
                                       "Reply was already saved locally for this send.", attempt));
  return result;
}

// A finished reply of which nothing is stored yet.
Result<TurnRecord> store_finished_reply(App& app, Db& db, const FinishedTurn& in, bool names_attempt,
                                        const std::optional<std::string>& html, std::int64_t has_images,
                                        const std::optional<std::string>& node_id, const std::string& text,
                                        const std::function<Result<std::int64_t>()>& clock) {
  // Read before anything is written, so a failing clock leaves no half-recorded reply.
  auto now = clock();
  if (!now) return fail(now.error());
  // The rewrite flag is false, so a fresh reply's raw JSON has no streaming member.
  std::string raw = dump_compact(finished_raw(in, optional_json(in.attempt_id), html.has_value(), false, text));
  // The page's node id is the provider's name, not ours: it is kept as provider_node_id and never
  // becomes a key, where it could meet a turn of another thread or service.
  TurnRecord result = assistant_turn(stable_turn_id(in.thread_id, "assistant", *now, html ? *html : text),
                                     in.thread_id, html, raw, *now, has_images);
  // The insert comes before the attempt is linked, since the link names this turn's id.
  if (auto ins = insert_turn(db, TurnRow{result, in.attempt_id, "provider_pending", node_id}); !ins) {
    return db_fail(ins.error());
  }
  bind_local_thread(db, in.thread_id, in.remote_thread_id);
  if (auto up = db.run("UPDATE threads SET last_updated = ?2 WHERE id = ?1", in.thread_id, *now); !up) {
    return db_fail(up.error());
  }
  // False for a missing or blank attempt id: the reply is stored all the same, but there is no
  // send to mark as answered.
  if (names_attempt) {
    (void)record_send_attempt_reply(db, *in.attempt_id, result.id, SendAttemptStatus::local_final_pending_confirmation);
  }
  std::string message = in.remote_url ? "Reply saved locally from " + *in.remote_url
                                      : std::string("Reply saved locally.");
  emit_provider_bridge_reply(app, in.attempt_id, true, in.service, in.thread_id, result_form(result),
                             status_of(in.thread_id, in.service, "done", message, in.attempt_id));
  return result;
}

}  // namespace

// Entry point for a finished reply. It brings the input to one form, with blank or empty values
// becoming none, then either refreshes the reply stored for the attempt or stores a new one.
// Unlike a stream, it accepts a reply without an attempt id.
Result<TurnRecord> finish_provider_bridge_turn(App& app, const FinishedTurn& in,
                                               const std::function<Result<std::int64_t>()>& clock) {
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  std::string text = trim_unicode(in.assistant_text);
  if (text.empty()) return fail("assistant_text is required");

  std::optional<std::string> html;
  if (in.assistant_rendered_html && !blank(*in.assistant_rendered_html)) html = in.assistant_rendered_html;
  std::int64_t has_images = has_images_of(in.image_urls);
  std::optional<std::string> node_id;
  if (in.source_node_id && !in.source_node_id->empty()) node_id = in.source_node_id;
  std::optional<std::string> attempt;
  // The trimmed id is used for the checks and the lookup. With a blank one there is no lookup, so
  // the reply is stored as a new turn.
  if (in.attempt_id && !blank(*in.attempt_id)) attempt = trim_unicode(*in.attempt_id);

  auto stored = reply_the_finish_names(*db, in, attempt, node_id);
  if (!stored) return std::move(stored).take_error();
  // A stored reply is found only for a named attempt, so `attempt` holds a value whenever this
  // branch is taken.
  if (*stored) return finish_stored_reply(app, *db, in, **stored, *attempt, html, has_images, node_id, text, clock);
  return store_finished_reply(app, *db, in, attempt.has_value(), html, has_images, node_id, text, clock);
}

}  // namespace orv
