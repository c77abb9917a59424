#include "import/decision.hpp"

#include <system_error>
#include <unordered_set>

#include "commands/providers.hpp"
#include "core/console.hpp"
#include "core/rows.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "import/pending.hpp"
#include "import/row_queries.hpp"
#include "import/tail.hpp"
#include "import/turn_text.hpp"
#include "import/imported_turn.hpp"

namespace orv {

namespace {

bool carries_node(const std::vector<ProviderImportTurnInput>& turns, const std::string& node) {
  for (const auto& t : turns) {
    if (t.source_node_id && *t.source_node_id == node) return true;
  }
  return false;
}

// The stored title stays when the user set it or the new one is a placeholder.
std::string title_rule(const char* param) {
  return fill("CASE WHEN threads.user_titled = 1 OR {} LIKE 'Cached thread %' THEN threads.title ELSE {} END",
              {param, param});
}

}  // namespace

bool captures_latest_marker(const std::vector<ProviderImportTurnInput>& turns) {
  for (const auto& t : turns) {
    if (t.plain_text.find("Now back to your system") != std::string::npos ||
        t.plain_text.find("Test your Refine Client Response node") != std::string::npos) {
      return true;
    }
  }
  return false;
}

Status touch_imported_thread(Db& db, const std::string& thread_id, const std::string& title,
                             std::optional<std::int64_t> conversation_time) {
  auto updated = db.run("UPDATE threads SET title = " + title_rule("?3") +
                            ", last_updated = COALESCE(?2, last_updated), origin_kind = 'imported' WHERE id = ?1",
                        thread_id, conversation_time, title);
  if (!updated) return db_fail(updated.error());
  return ok_status();
}

Result<std::string> upsert_imported_thread(Db& db, const std::string& service,
                                           const std::string& remote_thread_id,
                                           const std::string& title, std::int64_t now,
                                           std::optional<std::int64_t> conversation_time) {
  // A conversation a session transition moved into a thread's chain belongs to that thread:
  // inserting it anew would make a second thread, or fail on the chained thread's own id.
  auto chained = find_chained_thread_id(db, service, remote_thread_id);
  if (!chained) return db_fail(chained.error());
  if (*chained) {
    auto updated = touch_imported_thread(db, **chained, title, conversation_time);
    if (!updated) return std::move(updated).take_error();
    if (db.changes() > 0) return **chained;
  }
  auto written = db.run(
      std::string("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, 'imported') "
                  "ON CONFLICT(service, remote_thread_id) DO UPDATE SET title = ") +
          title_rule("?4") + ", last_updated = COALESCE(?6, threads.last_updated), origin_kind = 'imported'",
      remote_thread_local_id(service, remote_thread_id), service, remote_thread_id, title,
      conversation_time.value_or(now), conversation_time);
  if (!written) return db_fail(written.error());
  return to_result(find_thread_id_by_remote(db, service, remote_thread_id));
}

Result<std::string> imported_thread_id(Db& db, const std::string& service, const std::string& remote_thread_id) {
  auto chained = find_chained_thread_id(db, service, remote_thread_id);
  if (!chained) return db_fail(chained.error());
  if (*chained) {
    auto row = load_thread_by_id(db, **chained);
    if (row) return **chained;
    if (row.error().kind != DbError::Kind::NoRows) return db_fail(row.error());
  }
  auto id = find_thread_id_by_remote(db, service, remote_thread_id);
  if (id) return std::move(*id);
  if (id.error().kind != DbError::Kind::NoRows) return db_fail(id.error());
  return remote_thread_local_id(service, remote_thread_id);
}

std::string branch_mismatch_message(const std::string& service) {
  return fill("Sync was not applied because {} returned a different conversation branch.", {provider_name(service)});
}

std::string repaired_message(const std::string& service) {
  return fill("Repaired latest reply from {}.", {provider_name(service)});
}

std::string earlier_conversation_message(const std::string& service) {
  return fill("Sync was not applied because {} returned an earlier conversation of this thread; the turns of "
              "its newer conversation stay as they are.",
              {provider_name(service)});
}

std::string guessed_branch_message(const std::string& service, std::int64_t stored) {
  return fill("Sync was not applied because {}'s conversation names no current message, so the branch it sent "
              "is a guess; the {} stored {} kept.",
              {provider_name(service), std::to_string(stored), stored == 1 ? "turn is" : "turns are"});
}

std::string looping_mapping_message(const std::string& service, std::int64_t stored) {
  return fill("Sync was not applied because {}'s conversation could not be read: its messages are linked in a "
              "loop; the {} stored {} kept.",
              {provider_name(service), std::to_string(stored), stored == 1 ? "turn is" : "turns are"});
}

namespace {

// When the conversation is an earlier one of the thread's chain (the thread has moved on to
// another conversation since), whether the thread holds turns from after that move: those
// belong to the later conversation, and this capture knows nothing of them.
DbResult<bool> later_conversation_turns(Db& db, const std::string& thread_id, const std::string& service,
                                        const std::string& remote_thread_id) {
  auto st = db.prepare(
      "SELECT EXISTS (SELECT 1 FROM thread_remote_chain c JOIN threads t ON t.id = c.thread_id "
      "JOIN turns u ON u.thread_id = c.thread_id "
      "WHERE c.thread_id = ?1 AND c.service = ?2 AND c.remote_thread_id = ?3 "
      "AND t.remote_thread_id != ?3 AND c.transitioned_at IS NOT NULL AND u.created_at >= c.transitioned_at)");
  if (!st) return st.error();
  if (auto b = st->bind_all(thread_id, service, remote_thread_id); !b) return b.error();
  if (auto r = st->first_row(); !r) return r.error();
  auto v = st->int64(0);
  if (!v) return v.error();
  return *v != 0;
}

// Whether the capture's turns are the stored ones, in order: same roles and the same words
// (or pictures), white space aside.
DbResult<bool> capture_equals_stored(Db& db, const std::string& thread_id,
                                     const std::vector<ProviderImportTurnInput>& turns) {
  auto received = conversational_turns_filter(turns);
  auto st = db.prepare(std::string("SELECT role, COALESCE(") + kStoredTextSql + ", ''), COALESCE(" +
                       kStoredImagesSql + ", '[]') FROM turns WHERE thread_id = ?1 "
                       "AND role IN ('user', 'assistant') ORDER BY created_at, id");
  if (!st) return st.error();
  if (auto b = st->bind(1, thread_id); !b) return b.error();
  std::size_t i = 0;
  bool same = true;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    std::string role, text, images;
    if (auto r = read_texts(row, {&role, &text, &images}); !r) return r.error();
    std::string stored = stored_compare_text(text, images);
    if (stored.empty()) return true;
    if (i >= received.size()) return same = false;
    const ProviderImportTurnInput& r = *received[i++];
    same = turn_role(r) == turn_role(role) &&
           turn_compare_text(r.plain_text, captured_image_urls(r)) == stored;
    return same;
  });
  if (!read) return read.error();
  return same && i == received.size() && i > 0;
}

// Whether some captured node is none of the stored turns': the capture then left the stored
// branch somewhere, rather than being a shorter read of it.
DbResult<bool> capture_leaves_stored_nodes(Db& db, const std::string& thread_id,
                                           const std::vector<ProviderImportTurnInput>& turns) {
  auto st = db.prepare(std::string("SELECT COALESCE(NULLIF(provider_node_id, ''), ") + kStoredSourceNodeSql +
                       ", '') FROM turns WHERE thread_id = ?1");
  if (!st) return st.error();
  if (auto b = st->bind(1, thread_id); !b) return b.error();
  std::unordered_set<std::string> stored;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    auto node = row.text(0);
    if (!node) return node.error();
    if (!node->empty()) stored.insert(std::move(*node));
    return true;
  });
  if (!read) return read.error();
  for (const auto& t : turns) {
    if (t.source_node_id && !t.source_node_id->empty() && !stored.count(*t.source_node_id)) return true;
  }
  return false;
}

// The branch check of a capture with node ids against a thread with stored turns: the outcome
// it settles (replace or reject_branch), or none when the count rule decides. A capture that
// holds the newest stored node is on the stored branch; one that lacks it and brings nodes
// the store does not know is another branch, taken only when the user approved the switch or
// only the latest reply was regenerated. The approval is used up by every capture the check
// looks at, as long as the count rule lets it through or it left the branch.
Result<std::optional<ImportOutcome>> check_branch(Db& db, const ImportRequest& req, const ImportContext& c,
                                                  BranchSwitchStore& approvals) {
  using Answer = std::optional<ImportOutcome>;
  auto latest = latest_source_node_id(db, c.thread_id);
  if (!latest) return std::move(latest).take_error();
  if (!*latest) return Answer();
  const bool contains = carries_node(req.turns, **latest);
  if (contains && c.rejection) return Answer();
  if (!contains) {
    auto left = capture_leaves_stored_nodes(db, c.thread_id, req.turns);
    if (!left) return db_fail(left.error());
    // Claude captures were never refused for a missing node alone: only a branch they left is.
    if (!*left && (c.rejection || c.kind != CaptureSource::json_mapping)) return Answer();
  }
  auto approved = take_branch_approval(approvals, c.thread_id);
  if (!approved) return std::move(approved).take_error();
  if (contains) return Answer(ImportOutcome::replace);
  auto roles = latest_source_node_roles(db, c.thread_id);
  if (!roles) return std::move(roles).take_error();
  const bool tail_only = roles->size() == 2 && (*roles)[0].second == "assistant" &&
                         carries_node(req.turns, (*roles)[1].first);
  if (*approved) {
    say("provider-import", fill("branch switch approved by user for {} \xE2\x80\x94 accepting provider branch", {c.thread_id}));
    return Answer(ImportOutcome::replace);
  }
  if (tail_only) {
    say("provider-import", fill("tail-only regeneration detected for {} \xE2\x80\x94 following provider branch automatically",
             {c.thread_id}));
    return Answer(ImportOutcome::replace);
  }
  return Answer(ImportOutcome::reject_branch);
}

// What the capture says of itself, before the store is read.
ImportContext capture_context(const ImportRequest& req, std::int64_t now) {
  ImportContext c;
  c.now = now;
  c.received_turns = static_cast<std::int64_t>(req.turns.size());
  c.source = import_source_of(req.turns);
  c.kind = capture_source(c.source);
  c.marker = captures_latest_marker(req.turns);
  c.silent = req.silent;
  if (req.debug_info.is_object()) {
    const Json& missing = req.debug_info.value("currentNodeMissing", Json());
    c.current_node_missing = missing.is_boolean() && missing.get<bool>();
    const Json& loops = req.debug_info.value("cycleNodeIds", Json());
    c.mapping_loops = loops.is_array() && !loops.empty();
  }
  // A time the page could not read (none, zero, negative) tells nothing.
  if (req.updated_at && *req.updated_at > 0) c.conversation_time = req.updated_at;
  return c;
}

// The outcomes that hold before the count rule is asked: a send on its way, a later
// conversation of the chain, a mapping the page could not walk or whose branch it guessed.
Result<std::optional<ImportOutcome>> outcome_before_counting(Db& db, const ImportRequest& req, const ImportContext& c,
                                                             std::int64_t in_flight_attempts,
                                                             BranchSwitchStore& approvals) {
  using Answer = std::optional<ImportOutcome>;
  if (in_flight_attempts > 0) {
    say("provider-import", fill("deferred for {}: {} send attempt(s) in flight",
             {c.thread_id, std::to_string(in_flight_attempts)}));
    return Answer(ImportOutcome::defer);
  }

  // An earlier conversation of the chain may refresh the thread only while nothing was said
  // in a later one; otherwise every rule below (rebuild, rewrite, repair, append) would put its
  // turns over or after the later conversation's.
  auto later = later_conversation_turns(db, c.thread_id, req.service, req.remote_thread_id);
  if (!later) return db_fail(later.error());
  if (*later) {
    say("provider-import", fill("earlier conversation {} of {} refused: the thread holds turns of a later one",
             {req.remote_thread_id, c.thread_id}));
    return Answer(ImportOutcome::reject_earlier);
  }

  // A mapping the page could not walk, or whose branch it had to guess, never changes a stored
  // copy on its own: a loop is refused, a guess is the user's branch question.
  const bool mapping = c.kind == CaptureSource::json_mapping;
  if (mapping && c.stored_turns > 0 && c.mapping_loops) {
    say("provider-import", fill("mapping of {} loops; the stored copy of {} is kept", {req.remote_thread_id, c.thread_id}));
    return Answer(ImportOutcome::reject_unreadable);
  }
  if (mapping && c.stored_turns > 0 && c.current_node_missing) {
    auto approved = take_branch_approval(approvals, c.thread_id);
    if (!approved) return std::move(approved).take_error();
    if (*approved) {
      say("provider-import", fill("branch switch approved by user for {} \xE2\x80\x94 accepting provider branch", {c.thread_id}));
    }
    return Answer(*approved ? ImportOutcome::replace : ImportOutcome::reject_branch);
  }
  return Answer();
}

// A read of the whole conversation (a mapping, Claude's API).
bool reads_whole_conversation(const ImportContext& c) {
  return c.kind == CaptureSource::json_mapping || c.kind == CaptureSource::claude_api;
}

// Once the count rule is heard: the capture that is exactly the stored copy confirms it, the
// branch check settles a capture of another branch, and one the count rule lets through
// replaces the copy. None when the count rule refused it.
Result<std::optional<ImportOutcome>> outcome_of_a_full_capture(Db& db, const ImportRequest& req,
                                                               const ImportContext& c, BranchSwitchStore& approvals) {
  using Answer = std::optional<ImportOutcome>;
  if (c.rejection && c.received_turns == c.stored_turns) {
    // The page read exactly what is stored (a rendered copy, say, while the endpoint is not
    // answering yet): nothing is partial about it, and it confirms the copy and its sends.
    auto same = capture_equals_stored(db, c.thread_id, req.turns);
    if (!same) return db_fail(same.error());
    if (*same) return Answer(ImportOutcome::confirm);
  }
  // Branch check, before the count rule is heard: a capture of another branch is no partial
  // copy of the stored one, whatever its length, and a preserve would put the new branch's
  // turns after the old branch's.
  if (reads_whole_conversation(c) && c.stored_turns > 0) {
    auto branch = check_branch(db, req, c, approvals);
    if (!branch) return std::move(branch).take_error();
    if (*branch) return Answer(**branch);
  }
  if (!c.rejection) return Answer(ImportOutcome::replace);
  return Answer();
}

// A capture the count rule refused: what it still brings in line (the newest stored replies it
// rewrites, a bridged reply it repairs), else a preserve of a shorter whole read, else the
// refusal. Found here, written by the outcome in its transaction: the decision writes nothing.
Status settle_refused_count(Db& db, const ImportRequest& req, ImportDecision& d) {
  const ImportContext& c = d.context;
  if (c.kind == CaptureSource::json_mapping) {
    auto rewrites = current_conversation_tail_rewrites(db, c.thread_id, req.turns);
    if (!rewrites) {
      say("provider-import", fill("tail reconcile error for {}: {}", {c.thread_id, rewrites.error()}));
    } else {
      d.tail_rewrites = std::move(*rewrites);
    }
  }
  auto repair = find_partial_bridge_reply_repair(db, c.thread_id, req.turns);
  if (!repair) return std::move(repair).take_error();
  if (*repair) {
    // A reply the tail rewrite already brings to this captured reply needs no repair.
    for (const TailRewrite& w : d.tail_rewrites) {
      if (w.turn_id == (*repair)->turn.id && w.captured == (*repair)->reply) repair->reset();
    }
  }
  if (*repair) {
    d.repair = std::move(**repair);
    d.outcome = ImportOutcome::repair;
  } else if (reads_whole_conversation(c) && c.received_turns > 0 && c.received_turns < c.stored_turns) {
    d.outcome = ImportOutcome::preserve;
  } else {
    d.outcome = ImportOutcome::reject_count;
  }
  return ok_status();
}

}  // namespace

std::string poisoned_lock_error() { return "poisoned lock: another task failed inside"; }

Result<bool> take_branch_approval(BranchSwitchStore& store, const std::string& thread_id) {
  try {
    std::lock_guard<std::mutex> lock(store.mu);
    return store.thread_ids.erase(thread_id) > 0;
  } catch (const std::system_error&) {
    return fail(poisoned_lock_error());
  }
}

Result<ImportDecision> decide_import(Db& db, const ImportRequest& req, std::int64_t now,
                                     BranchSwitchStore& approvals) {
  ImportDecision d;
  ImportContext& c = d.context;
  c = capture_context(req, now);
  // Found, not written: the thread row changes only with an outcome that takes the capture.
  auto thread_id = imported_thread_id(db, req.service, req.remote_thread_id);
  if (!thread_id) return std::move(thread_id).take_error();
  c.thread_id = std::move(*thread_id);

  auto counts = read_import_counts(db, c.thread_id, now);
  if (!counts) return std::move(counts).take_error();
  c.stored_turns = counts->stored_turns;
  auto early = outcome_before_counting(db, req, c, counts->in_flight_attempts, approvals);
  if (!early) return std::move(early).take_error();
  if (*early) {
    d.outcome = **early;
    return d;
  }

  c.rejection = partial_import_rejection(c.stored_turns, c.received_turns, c.kind, req.service);
  auto full = outcome_of_a_full_capture(db, req, c, approvals);
  if (!full) return std::move(full).take_error();
  if (*full) {
    d.outcome = **full;
    return d;
  }
  if (auto settled = settle_refused_count(db, req, d); !settled) return std::move(settled).take_error();
  return d;
}

}  // namespace orv
