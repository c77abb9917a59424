#include "import/apply.hpp"

#include <algorithm>
#include <limits>

#include "bridge/attempts.hpp"
#include "commands/providers.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "core/turn_rows.hpp"
#include "import/append.hpp"
#include "import/artifacts.hpp"
#include "import/imported_turn.hpp"
#include "import/row_queries.hpp"
#include "import/turn_text.hpp"

namespace orv {

namespace {

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sat_times_ten(std::int64_t n) {
  std::int64_t r;
  if (!__builtin_mul_overflow(n, std::int64_t{10}, &r)) return r;
  return n > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// ROLLBACK unless committed: a failed rebuild must not leave its write lock on the connection.
class RebuildTransaction {
 public:
  explicit RebuildTransaction(Db& db) : db_(db) {}
  RebuildTransaction(const RebuildTransaction&) = delete;
  RebuildTransaction& operator=(const RebuildTransaction&) = delete;
  ~RebuildTransaction() {
    if (!committed_ && !sqlite3_get_autocommit(db_.handle())) (void)db_.exec("ROLLBACK");
  }
  DbStatus commit() {
    auto r = db_.exec("COMMIT");
    if (r) committed_ = true;
    return r;
  }

 private:
  Db& db_;
  bool committed_ = false;
};

ThreadRecord returned_thread(const ImportRequest& req, const ImportContext& c) {
  ThreadRecord t;
  t.id = c.thread_id;
  t.service = req.service;
  t.remote_thread_id = req.remote_thread_id;
  t.title = req.title;
  t.last_updated = c.now;
  t.origin_kind = "imported";
  return t;
}

ImportStatusPayload payload(const ImportRequest& req, const ImportContext& c, const char* status,
                            std::optional<std::string> message, bool accepted, std::int64_t new_count,
                            const std::string& reason) {
  ImportStatusPayload p;
  p.thread_id = c.thread_id;
  p.service = req.service;
  p.remote_thread_id = req.remote_thread_id;
  p.title = req.title;
  p.status = status;
  p.message = std::move(message);
  p.silent = c.silent;
  p.accepted = accepted;
  p.old_turn_count = c.stored_turns;
  p.new_turn_count = new_count;
  p.import_source = c.source;
  p.reason = reason;
  return p;
}

ImportFinish failed(std::string text) { return ImportFinish{std::nullopt, fail(std::move(text))}; }

// The call's record of the thread, dated as the thread is stored after the outcome: the
// conversation's own time, never the import's clock (now only for a row not yet written).
ImportFinish done(Db& db, const ImportRequest& req, const ImportContext& c, ImportStatusPayload event) {
  ThreadRecord t = returned_thread(req, c);
  if (auto stored = load_thread_by_id(db, c.thread_id)) t.last_updated = stored->last_updated;
  return ImportFinish{std::move(event), std::move(t)};
}

// The thread row of an outcome that takes the capture (inserted for a new conversation), with
// the title rule and the conversation's own time.
Status write_thread_row(Db& db, const ImportRequest& req, const ImportContext& c) {
  auto id = upsert_imported_thread(db, req.service, req.remote_thread_id, req.title, c.now, c.conversation_time);
  if (!id) return fail(id.error());
  if (*id != c.thread_id) return fail(fill("the conversation's thread changed during the import: {}", {*id}));
  return ok_status();
}

Status audit(Db& db, const ImportRequest& req, const ImportContext& c, bool accepted,
             const char* reason, const ApplyEnv& env) {
  return record_sync_audit(db, c.thread_id, req.remote_thread_id, req.turns, req.debug_info, accepted,
                           reason, env.clock);
}

// Whether the thread has a turn still waiting for the provider: only then are the captured
// texts worth collecting for the local-only test.
DbResult<bool> has_pending_turns(Db& db, const std::string& thread_id) {
  auto v = single_int64(db,
                        "SELECT EXISTS (SELECT 1 FROM turns WHERE thread_id = ?1 AND sync_state IN "
                        "('provider_pending', 'provider_abandoned'))",
                        thread_id);
  if (!v) return v.error();
  return *v != 0;
}

void tell(const RebuildProbe& probe, RebuildPoint point, std::size_t rows) {
  if (probe) probe(point, rows);
}

// A turn the rebuild writes (text or pictures), with its trimmed role and text.
bool conversational(const ProviderImportTurnInput& t, std::string_view* role, std::string_view* text) {
  *role = trimmed_view(t.role);
  *text = trimmed_view(t.plain_text);
  return is_conversational_turn(t);
}

// The sends of the thread still waiting for the provider's word; local_pending ones have not
// reached the page and stay, and so do the sends of turns the capture does not carry
// (`unconfirmed`, attempt ids).
Status confirm_thread_attempts(Db& db, const std::string& thread_id, std::int64_t now,
                               const std::vector<std::string>& unconfirmed = {}) {
  const std::string sql = fill(
      "UPDATE send_attempts SET status = '{}', updated_at = ?2, last_error = NULL "
      "WHERE thread_id = ?1 AND status IN ('{}', '{}', '{}', '{}') "
      "AND id NOT IN (SELECT value FROM json_each(?3))",
      {status_text(SendAttemptStatus::confirmed), status_text(SendAttemptStatus::sending),
       status_text(SendAttemptStatus::accepted), status_text(SendAttemptStatus::streaming),
       status_text(SendAttemptStatus::local_final_pending_confirmation)});
  auto r = db.run(sql, thread_id, now, dump_compact(Json(unconfirmed)));
  if (!r) return db_fail(r.error());
  return ok_status();
}

ImportFinish replace(Db& db, const ImportRequest& req, const ImportContext& c, const ApplyEnv& env) {
  // What the rebuild keeps of the stored copy is read inside its transaction, under the write
  // lock: a reply the bridge stores while the capture is judged is read and kept, never
  // deleted unseen.
  std::vector<std::string> unconfirmed;
  RebuildGather gather = [&](CachedImageQueue& images, std::vector<PendingLocalTurn>& kept) -> Status {
    // The thread row goes with the turns: written in the rebuild's transaction or not at all.
    if (auto row = write_thread_row(db, req, c); !row) return row;
    auto cached = collect_cached_turn_images(db, c.thread_id);
    if (!cached) return fail(cached.error());
    images = std::move(*cached);
    auto pending = has_pending_turns(db, c.thread_id);
    if (!pending) return fail(db_error_text(pending.error()));
    if (*pending) {
      // A local message the capture does not carry stays, with its Retry, on either service.
      auto local = local_only_pending_turns(db, c.thread_id, req.turns);
      if (!local) return fail(local.error());
      auto pruned = without_replies_the_capture_completes(db, c.thread_id, std::move(*local), req.turns);
      if (!pruned) return fail(pruned.error());
      kept = std::move(*pruned);
      // Their sends are not answered by this capture.
      for (const auto& t : kept) {
        if (t.attempt_id && !t.attempt_id->empty()) unconfirmed.push_back(*t.attempt_id);
      }
    }
    if (auto archived = archive_artifact_turns(db, c.thread_id); !archived) return fail(archived.error());
    return ok_status();
  };
  std::size_t kept_pictures = 0;
  auto rebuilt = rebuild_thread_turns(db, req, c, {}, {}, env.probe, gather, &kept_pictures);
  if (!rebuilt) return failed(rebuilt.error());
  // The figures the user reads are the turns stored, not the capture's length.
  const auto written = static_cast<std::int64_t>(*rebuilt);
  std::string message = refreshed_message(written, req.service);
  if (kept_pictures > 0) {
    // The page could not fetch those pictures: say that the stored ones stayed.
    message.pop_back();
    message += fill("; {} picture-only {} kept the stored pictures the page could not fetch.",
                    {std::to_string(kept_pictures), kept_pictures == 1 ? "turn" : "turns"});
  }
  // The turns are replaced for good now: an audit that cannot be written is only logged, and
  // the sends the capture answered are still confirmed and the page still told.
  if (auto a = audit(db, req, c, true, "accepted", env); !a) {
    say("provider-import", fill("sync audit not written after rebuild for {}: {}", {c.thread_id, a.error()}));
  }
  (void)confirm_thread_attempts(db, c.thread_id, c.now, unconfirmed);
  return done(db, req, c,
              payload(req, c, "done", message, true, written,
                      c.marker ? "accepted_contains_latest_marker" : "accepted"));
}

ImportFinish preserve(Db& db, const ImportRequest& req, const ImportContext& c, const ApplyEnv& env) {
  const std::string message = preserved_message(c.stored_turns, req.service, c.received_turns);
  say("provider-import", message);
  auto confirmed = confirm_pending_turns_against_capture(db, c.thread_id, req.turns);
  if (!confirmed) return failed(confirmed.error());
  auto appended = append_new_provider_turns(db, c.thread_id, req.turns, c.source);
  if (!appended) {
    say("provider-import", fill("append-new-turns error for {}: {}", {c.thread_id, appended.error()}));
  } else if (*appended > 0) {
    say("provider-import", fill("appended {} new provider turn(s) to preserved thread {}",
             {std::to_string(*appended), c.thread_id}));
  }
  if (auto n = reapply_archived_artifacts(db, c.thread_id); n > 0) {
    say("provider-import", fill("re-applied {} archived artifact(s) on preserved thread {}", {std::to_string(n), c.thread_id}));
  }
  (void)audit(db, req, c, true, "preserved_larger_cache", env);
  if (auto t = write_thread_row(db, req, c); !t) return failed(t.error());
  return done(db, req, c,
              payload(req, c, "done", c.silent ? std::nullopt : std::optional<std::string>(message), true,
                      c.stored_turns, "preserved_larger_cache"));
}

ImportFinish repair(Db& db, const ImportRequest& req, const ImportContext& c, const ApplyEnv& env) {
  say("provider-import", fill("repaired latest partial bridge reply while preserving {} cached turns",
           {std::to_string(c.stored_turns)}));
  (void)audit(db, req, c, true, "repaired_partial_bridge_tail", env);
  if (auto t = write_thread_row(db, req, c); !t) return failed(t.error());
  return done(db, req, c,
              payload(req, c, "done", repaired_message(req.service), true, c.stored_turns,
                      "repaired_partial_bridge_tail"));
}

ImportFinish confirm(Db& db, const ImportRequest& req, const ImportContext& c, const ApplyEnv& env) {
  say("provider-import", fill("capture of {} equals the stored copy of {}; confirming it", {req.remote_thread_id, c.thread_id}));
  auto confirmed = confirm_pending_turns_against_capture(db, c.thread_id, req.turns);
  if (!confirmed) return failed(confirmed.error());
  (void)confirm_thread_attempts(db, c.thread_id, c.now);
  (void)audit(db, req, c, true, "accepted", env);
  if (auto t = write_thread_row(db, req, c); !t) return failed(t.error());
  return done(db, req, c,
              payload(req, c, "done", refreshed_message(c.stored_turns, req.service), true, c.stored_turns,
                      "accepted"));
}

ImportFinish reject(Db& db, const ImportRequest& req, const ImportContext& c, const std::string& message,
                    const char* reason, const ApplyEnv& env) {
  say("provider-import", message);
  (void)audit(db, req, c, false, reason, env);
  return ImportFinish{payload(req, c, "failed", message, false, c.received_turns, reason), fail(message)};
}

}  // namespace

std::string picture_not_fetched_text(const std::string& service) {
  return fill("[A picture that could not be fetched from {}; the next sync brings it.]", {provider_name(service)});
}

std::string refreshed_message(std::int64_t written, const std::string& service) {
  return fill("Refreshed {} turns from {}.", {std::to_string(written), provider_name(service)});
}

std::string preserved_message(std::int64_t stored, const std::string& service, std::int64_t received) {
  return fill("Preserved {} local turns; {} returned {}.",
              {std::to_string(stored), provider_name(service), std::to_string(received)});
}

Result<std::vector<PendingLocalTurn>> without_replies_the_capture_completes(
    Db& db, const std::string& thread_id, std::vector<PendingLocalTurn> kept,
    const std::vector<ProviderImportTurnInput>& turns) {
  std::vector<PendingLocalTurn> out;
  out.reserve(kept.size());
  std::vector<std::string> ids, roles, texts;
  std::optional<std::vector<std::size_t>> occurrence;
  for (auto& t : kept) {
    const bool bridged_reply = trim_unicode(t.role) == "assistant" && t.attempt_id &&
                               !trim_unicode(*t.attempt_id).empty();
    if (!bridged_reply) {
      out.push_back(std::move(t));
      continue;
    }
    if (!occurrence) {
      auto read = stored_word_occurrences(db, thread_id, &ids, &roles, &texts);
      if (!read) return db_fail(read.error());
      occurrence = std::move(*read);
    }
    // The stored question right before the reply, and which copy of its words it is.
    std::size_t at = std::find(ids.begin(), ids.end(), t.id) - ids.begin();
    std::size_t q = at;
    while (q-- > 0 && !(roles[q] == "user" && !texts[q].empty())) {
    }
    bool answered = false;
    if (at < ids.size() && q < at) {
      // The same copy in the capture (the k-th user turn of those words), and whether the
      // next conversational turn answers it. A repeated prompt's earlier copy is another
      // exchange.
      std::size_t k = (*occurrence)[q];
      std::string_view role, text;
      std::size_t i = 0;
      for (; i < turns.size(); ++i) {
        if (conversational(turns[i], &role, &text) && role == "user" && collapse_whitespace(text) == texts[q] &&
            k-- == 0) {
          break;
        }
      }
      for (++i; i < turns.size(); ++i) {
        if (!conversational(turns[i], &role, &text)) continue;
        answered = role == "assistant";
        break;
      }
    }
    if (!answered) out.push_back(std::move(t));
  }
  return out;
}

Result<std::size_t> rebuild_thread_turns(Db& db, const ImportRequest& req, const ImportContext& c,
                                         CachedImageQueue images, std::vector<PendingLocalTurn> kept,
                                         const RebuildProbe& probe, const RebuildGather& gather,
                                         std::size_t* kept_pictures_out) {
  std::size_t kept_pictures = 0;
  const std::int64_t base = sat_sub(c.now, sat_times_ten(c.received_turns));
  if (auto b = db.exec("BEGIN IMMEDIATE"); !b) return db_fail(b.error());
  RebuildTransaction tx(db);
  tell(probe, RebuildPoint::begun, 0);
  if (gather) {
    if (auto g = gather(images, kept); !g) return fail(g.error());
  }

  if (auto d = db.run("DELETE FROM turns WHERE thread_id = ?1", c.thread_id); !d) return db_fail(d.error());
  tell(probe, RebuildPoint::deleted, 0);

  // The raw JSON is assembled by SQLite: the same compact text, keys in byte order, that the
  // other writers make, at a fraction of the cost for long texts.
  auto insert = TurnWriter::prepare(db, TurnClash::overwrite,
                                    "json_object('imageUrls', json(?15), 'providerCreatedAt', ?16, "
                                    "'source', ?17, 'sourceNodeId', ?13, 'text', ?18)");
  if (!insert) return db_fail(insert.error());

  TurnRow row;
  row.turn.thread_id = c.thread_id;
  row.sync_state = sync_state_text(TurnSyncState::provider_confirmed);
  std::size_t written = 0;
  std::string_view role, text;
  const std::string not_fetched = picture_not_fetched_text(req.service);
  drop_images_the_capture_holds(images, req.turns);
  for (std::size_t i = 0; i < req.turns.size(); ++i) {
    const ProviderImportTurnInput& turn = req.turns[i];
    std::optional<std::vector<std::string>> cached;
    std::vector<std::string> own = captured_image_urls(turn);
    if (!conversational(turn, &role, &text)) {
      // A picture-only turn captured without its pictures (they were not fetched) keeps its
      // place and the pictures stored on it; with none stored it says what is missing, and a
      // later sync that fetches them fills it in.
      if (role != "user" && role != "assistant") continue;
      if (!images.empty()) cached = cached_images_for_turn(images, role, text, captured_node_id(turn));
      if (cached) {
        ++kept_pictures;
      } else {
        text = not_fetched;
      }
    } else if (own.empty() && !images.empty()) {
      cached = cached_images_for_turn(images, role, text, captured_node_id(turn));
    }
    const std::int64_t created_at = sat_add(base, sat_times_ten(static_cast<std::int64_t>(i)));
    // The captured HTML when it holds a non-white-space character, unchanged.
    std::optional<std::string_view> html;
    if (turn.rendered_html && !trimmed_view(*turn.rendered_html).empty()) html = *turn.rendered_html;
    const std::vector<std::string>& urls = cached ? *cached : own;
    const std::string urls_json = urls.empty() ? std::string("[]") : dump_compact(Json(urls));

    row.turn.id = stable_turn_id(c.thread_id, role, created_at, html ? *html : text);
    row.turn.role = role;
    row.turn.content_rendered_html = html;
    row.turn.created_at = created_at;
    row.turn.has_images = urls.empty() ? 0 : 1;
    row.turn.provider_created_at = turn.created_at;
    row.provider_node_id = captured_node_id(turn);
    if (auto r = insert->write(row, urls_json, turn.created_at, c.source, text); !r) return db_fail(r.error());
    tell(probe, RebuildPoint::inserted, ++written);
  }
  tell(probe, RebuildPoint::captured_all, written);

  reinsert_local_only_turns(db, c.thread_id, kept, base, req.turns.size());
  if (auto n = reapply_archived_artifacts(db, c.thread_id); n > 0) {
    say("provider-import", fill("re-applied {} archived artifact(s) after rebuild for {}", {std::to_string(n), c.thread_id}));
  }
  if (auto r = tx.commit(); !r) return db_fail(r.error());
  tell(probe, RebuildPoint::committed, written);
  if (kept_pictures_out) *kept_pictures_out = kept_pictures;
  return written;
}

ImportFinish apply_import(Db& db, const ImportRequest& req, const ImportDecision& d, const ApplyEnv& env) {
  const ImportContext& c = d.context;
  switch (d.outcome) {
    case ImportOutcome::replace:
      return replace(db, req, c, env);
    case ImportOutcome::preserve:
      return preserve(db, req, c, env);
    case ImportOutcome::repair:
      return repair(db, req, c, env);
    case ImportOutcome::reject_branch:
      return reject(db, req, c, branch_mismatch_message(req.service), "rejected_branch_mismatch", env);
    case ImportOutcome::reject_count:
      return reject(db, req, c, c.rejection.value_or(""), "rejected_cache_shrink_or_partial", env);
    case ImportOutcome::confirm:
      return confirm(db, req, c, env);
    case ImportOutcome::reject_earlier: {
      const std::string message = earlier_conversation_message(req.service);
      say("provider-import", message);
      (void)audit(db, req, c, false, "rejected_earlier_conversation", env);
      return ImportFinish{payload(req, c, "failed", message, false, c.stored_turns, "rejected_earlier_conversation"),
                          fail(message)};
    }
    case ImportOutcome::defer: {
      ImportStatusPayload p =
          payload(req, c, "deferred", std::string(kDeferredMessage), false, c.stored_turns, "deferred_send_in_flight");
      p.silent = true;
      return done(db, req, c, std::move(p));
    }
  }
  return failed("unknown import outcome");
}

}  // namespace orv
