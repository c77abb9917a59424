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

// An outcome's writes between BEGIN IMMEDIATE and COMMIT: all of them or none.
Status in_one_transaction(Db& db, const std::function<Status()>& writes) {
  if (auto b = db.exec("BEGIN IMMEDIATE"); !b) return db_fail(b.error());
  RebuildTransaction tx(db);
  if (auto w = writes(); !w) return w;
  if (auto r = tx.commit(); !r) return db_fail(r.error());
  return ok_status();
}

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

// Inside an outcome's transaction: an audit that cannot be written is only logged, the
// outcome's rows stand without it.
void audit(Db& db, const ImportRequest& req, const ImportContext& c, const char* reason, const ApplyEnv& env) {
  auto a = record_sync_audit(db, c.thread_id, req.remote_thread_id, req.turns, req.debug_info, true, reason,
                             env.clock);
  if (!a) say("provider-import", fill("sync audit not written after rebuild for {}: {}", {c.thread_id, a.error()}));
}

// The sends a start left waiting for this sync, settled by the accepted capture in its
// transaction.
void settle_awaiting(Db& db, const ImportContext& c, const ApplyEnv& env) {
  if (env.awaiting.empty()) return;
  if (auto settled = settle_sends_awaiting_sync(db, env.awaiting, c.now); !settled) {
    say_error("[provider-import] sends awaiting this sync not settled: " + settled.error());
  }
}

// The stored replies the capture brings in line (a refused count's tail rewrites).
Status write_rewrites(Db& db, const ImportRequest& req, const ImportDecision& d, const std::string* skip = nullptr) {
  if (d.tail_rewrites.empty()) return ok_status();
  std::vector<TailRewrite> rewrites;
  for (const auto& w : d.tail_rewrites) {
    if (!skip || w.turn_id != *skip) rewrites.push_back(w);
  }
  auto n = write_tail_rewrites(db, rewrites, req.turns, d.context.source);
  if (!n) return fail(n.error());
  if (*n > 0) {
    say("provider-import", fill("reconciled {} current-conversation turn(s) to canonical for {}",
                                {std::to_string(*n), d.context.thread_id}));
  }
  return ok_status();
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

// A turn the rebuild writes (text or pictures), with its role ("user", "assistant", else
// empty) and its trimmed text.
bool conversational(const ProviderImportTurnInput& t, std::string_view* role, std::string_view* text) {
  *role = role_text(turn_role(t));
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
  // The audit, the sends the capture answered and those it settles go with the turns.
  RebuildFinishing finishing = [&]() -> Status {
    audit(db, req, c, "accepted", env);
    (void)confirm_thread_attempts(db, c.thread_id, c.now, unconfirmed);
    settle_awaiting(db, c, env);
    return ok_status();
  };
  std::size_t kept_pictures = 0, kept_partly = 0;
  auto rebuilt =
      rebuild_thread_turns(db, req, c, {}, {}, env.probe, gather, &kept_pictures, finishing, &kept_partly);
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
  if (kept_partly > 0) {
    message.pop_back();
    message += fill("; {} {} the page fetched only in part kept {} other stored pictures.",
                    {std::to_string(kept_partly), kept_partly == 1 ? "turn" : "turns", kept_partly == 1 ? "its" : "their"});
  }
  return done(db, req, c,
              payload(req, c, "done", message, true, written,
                      c.marker ? "accepted_contains_latest_marker" : "accepted"));
}

ImportFinish preserve(Db& db, const ImportRequest& req, const ImportDecision& d, const ApplyEnv& env) {
  const ImportContext& c = d.context;
  const std::string message = preserved_message(c.stored_turns, req.service, c.received_turns);
  say("provider-import", message);
  auto written = in_one_transaction(db, [&]() -> Status {
    if (auto w = write_rewrites(db, req, d); !w) return w;
    auto confirmed = confirm_pending_turns_against_capture(db, c.thread_id, req.turns);
    if (!confirmed) return fail(confirmed.error());
    auto appended = append_new_provider_turns(db, c.thread_id, req.turns, c.source);
    if (!appended) {
      say("provider-import", fill("append-new-turns error for {}: {}", {c.thread_id, appended.error()}));
    } else if (*appended > 0) {
      say("provider-import", fill("appended {} new provider turn(s) to preserved thread {}",
                                  {std::to_string(*appended), c.thread_id}));
    }
    if (auto n = reapply_archived_artifacts(db, c.thread_id); n > 0) {
      say("provider-import",
          fill("re-applied {} archived artifact(s) on preserved thread {}", {std::to_string(n), c.thread_id}));
    }
    audit(db, req, c, "preserved_larger_cache", env);
    settle_awaiting(db, c, env);
    return write_thread_row(db, req, c);
  });
  if (!written) return failed(written.error());
  return done(db, req, c,
              payload(req, c, "done", c.silent ? std::nullopt : std::optional<std::string>(message), true,
                      c.stored_turns, "preserved_larger_cache"));
}

ImportFinish repair(Db& db, const ImportRequest& req, const ImportDecision& d, const ApplyEnv& env) {
  const ImportContext& c = d.context;
  auto written = in_one_transaction(db, [&]() -> Status {
    // The repaired reply is written whole by the repair, never by a rewrite of its tail.
    if (auto w = write_rewrites(db, req, d, d.repair ? &d.repair->turn.id : nullptr); !w) return w;
    if (d.repair) {
      if (auto r = write_bridge_reply_repair(db, *d.repair, req.turns, c.source); !r) return fail(r.error());
    }
    say("provider-import", fill("repaired latest partial bridge reply while preserving {} cached turns",
                                {std::to_string(c.stored_turns)}));
    audit(db, req, c, "repaired_partial_bridge_tail", env);
    settle_awaiting(db, c, env);
    return write_thread_row(db, req, c);
  });
  if (!written) return failed(written.error());
  return done(db, req, c,
              payload(req, c, "done", repaired_message(req.service), true, c.stored_turns,
                      "repaired_partial_bridge_tail"));
}

ImportFinish confirm(Db& db, const ImportRequest& req, const ImportContext& c, const ApplyEnv& env) {
  say("provider-import", fill("capture of {} equals the stored copy of {}; confirming it", {req.remote_thread_id, c.thread_id}));
  auto written = in_one_transaction(db, [&]() -> Status {
    auto confirmed = confirm_pending_turns_against_capture(db, c.thread_id, req.turns);
    if (!confirmed) return fail(confirmed.error());
    (void)confirm_thread_attempts(db, c.thread_id, c.now);
    audit(db, req, c, "accepted", env);
    settle_awaiting(db, c, env);
    return write_thread_row(db, req, c);
  });
  if (!written) return failed(written.error());
  return done(db, req, c,
              payload(req, c, "done", refreshed_message(c.stored_turns, req.service), true, c.stored_turns,
                      "accepted"));
}

// A refusal writes nothing: no turn, no thread row, no audit row. Its reason and evidence go to
// the status and the log.
ImportFinish reject(const ImportRequest& req, const ImportContext& c, const std::string& message,
                    const char* reason, std::int64_t new_count) {
  say("provider-import", message);
  say("provider-import", fill("refused {} for {} ({}); newest captured node \"{}\"",
                              {req.remote_thread_id, c.thread_id, reason, last_source_node_id(req.turns)}));
  return ImportFinish{payload(req, c, "failed", message, false, new_count, reason), fail(message)};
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
    const bool bridged_reply = turn_role(t.role) == TurnRole::assistant && t.attempt_id &&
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

namespace {

// Where a rebuilt turn's pictures come from when the capture came without some of them: the
// pictures the turn had stored, taken from the queue gathered before the rebuild; counted for
// the import's report.
struct RebuildPictures {
  CachedImageQueue& stored;
  std::map<std::string, std::int64_t> partly_fetched;  // by node: pictures the page could not fetch
  std::string not_fetched;  // what a picture-only turn left without its pictures says
  std::size_t kept = 0, kept_partly = 0;
};

// The stored pictures that stand in for a captured turn's own, when any.
std::optional<std::vector<std::string>> stored_pictures_for(RebuildPictures& p, const ProviderImportTurnInput& turn,
                                                            bool talk, std::string_view role, std::string_view& text,
                                                            const std::vector<std::string>& own) {
  std::optional<std::vector<std::string>> cached;
  if (!talk) {
    // A picture-only turn captured without its pictures (they were not fetched) keeps its
    // place and the pictures stored on it; with none stored it says what is missing, and a
    // later sync that fetches them fills it in.
    if (!p.stored.empty()) cached = cached_images_for_turn(p.stored, role, text, captured_node_id(turn));
    if (cached) {
      ++p.kept;
    } else {
      text = p.not_fetched;
    }
  } else if (own.empty() && !p.stored.empty()) {
    cached = cached_images_for_turn(p.stored, role, text, captured_node_id(turn));
  } else if (auto part = p.partly_fetched.find(captured_node_id(turn)); part != p.partly_fetched.end() && !p.stored.empty()) {
    // Some of the turn's pictures came and some did not: the stored ones stand in for those.
    if (auto stored = cached_images_for_turn(p.stored, role, text, part->first)) {
      std::vector<std::string> merged = pictures_with_stored(own, *stored, part->second);
      if (merged.size() > own.size()) ++p.kept_partly;
      cached = std::move(merged);
    }
  }
  return cached;
}

}  // namespace

Result<std::size_t> rebuild_thread_turns(Db& db, const ImportRequest& req, const ImportContext& c,
                                         CachedImageQueue images, std::vector<PendingLocalTurn> kept,
                                         const RebuildProbe& probe, const RebuildGather& gather,
                                         std::size_t* kept_pictures_out, const RebuildFinishing& finishing,
                                         std::size_t* kept_partly_out) {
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
  RebuildPictures pictures{images, pictures_not_fetched_by_node(req.debug_info), picture_not_fetched_text(req.service)};
  drop_images_the_capture_holds(images, req.turns, pictures.partly_fetched);
  for (std::size_t i = 0; i < req.turns.size(); ++i) {
    const ProviderImportTurnInput& turn = req.turns[i];
    const bool talk = conversational(turn, &role, &text);
    // A turn of neither the user nor the assistant has no place.
    if (!talk && role.empty()) continue;
    std::vector<std::string> own = captured_image_urls(turn);
    std::optional<std::vector<std::string>> cached = stored_pictures_for(pictures, turn, talk, role, text, own);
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
  if (finishing) {
    if (auto f = finishing(); !f) return fail(f.error());
  }
  if (auto r = tx.commit(); !r) return db_fail(r.error());
  tell(probe, RebuildPoint::committed, written);
  if (kept_pictures_out) *kept_pictures_out = pictures.kept;
  if (kept_partly_out) *kept_partly_out = pictures.kept_partly;
  return written;
}

ImportFinish apply_import(Db& db, const ImportRequest& req, const ImportDecision& d, const ApplyEnv& env) {
  const ImportContext& c = d.context;
  switch (d.outcome) {
    case ImportOutcome::replace:
      return replace(db, req, c, env);
    case ImportOutcome::preserve:
      return preserve(db, req, d, env);
    case ImportOutcome::repair:
      return repair(db, req, d, env);
    case ImportOutcome::reject_branch:
      return reject(req, c,
                    c.current_node_missing ? guessed_branch_message(req.service, c.stored_turns)
                                           : branch_mismatch_message(req.service),
                    "rejected_branch_mismatch", c.received_turns);
    case ImportOutcome::reject_unreadable:
      return reject(req, c, looping_mapping_message(req.service, c.stored_turns), "rejected_unreadable_mapping",
                    c.stored_turns);
    case ImportOutcome::reject_count:
      return reject(req, c, c.rejection.value_or(""), "rejected_cache_shrink_or_partial", c.received_turns);
    case ImportOutcome::confirm:
      return confirm(db, req, c, env);
    case ImportOutcome::reject_earlier:
      return reject(req, c, earlier_conversation_message(req.service), "rejected_earlier_conversation",
                    c.stored_turns);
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
