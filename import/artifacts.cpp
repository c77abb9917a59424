/*
 * Keeps drawing sources in the artifact_archive table, apart from the turns, so that they can be
 * put back after a thread's turns are deleted and rewritten. Sources enter the archive from the
 * page through attach_provider_artifacts or from stored turns through archive_artifact_turns,
 * which has to run before those turns are deleted. Reapplying runs once the new turns exist: it
 * pairs each archive row with an assistant turn by node id, else by the start of the text.
 */
#include "import/artifacts.hpp"

#include "core/clock.hpp"
#include "core/rows.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "import/imported_turn.hpp"
#include "import/row_queries.hpp"
#include "import/turn_text.hpp"

namespace orv {

namespace {

struct ArchivedArtifact {
  std::string node_id;
  std::string text_prefix;
  std::string artifact_type;
  std::string artifact_source;
};

// A snapshot taken before any update; has_artifact is not refreshed while the archive is being
// applied.
struct CandidateTurn {
  std::string id;
  std::string text;
  std::string node_id;
  bool has_artifact = false;
};

// Reads rows until the end or the first failing step; rows that do not read are passed over.
template <class R, class Reader>
std::vector<R> readable_rows(Stmt& st, Reader read) {
  std::vector<R> out;
  (void)each_row(st, [&](const Stmt& row) -> DbResult<bool> {
    if (auto r = read(row)) out.push_back(std::move(r).value());
    return true;
  });
  return out;
}

// The field order must follow the column order of the SELECT in reapply_archived_artifacts.
DbResult<ArchivedArtifact> archived_artifact_from_row(const Stmt& row) {
  ArchivedArtifact a;
  auto r = read_texts(row, {&a.node_id, &a.text_prefix, &a.artifact_type, &a.artifact_source});
  if (!r) return r.error();
  return a;
}

DbResult<CandidateTurn> candidate_turn_from_row(const Stmt& row) {
  CandidateTurn t;
  if (auto r = read_texts(row, {&t.id, &t.text, &t.node_id}); !r) return r.error();
  auto flag = row.int64(3);
  if (!flag) return flag.error();
  t.has_artifact = *flag != 0;
  return t;
}

// The node id decides when a turn carries it; otherwise the texts' beginnings are compared and the
// earliest turn in the list that fits wins. The result points into `turns`, so that vector must
// outlive it unchanged.
const CandidateTurn* matching_turn(const ArchivedArtifact& a, const std::vector<CandidateTurn>& turns) {
  if (!a.node_id.empty()) {
    for (const auto& t : turns) {
      if (t.node_id == a.node_id) return &t;
    }
  }
  const std::string prefix = first_chars(a.text_prefix, 50);
  // Under 8 characters a beginning is too common to identify a turn, so neither side may be
  // shorter.
  if (char_count(prefix) < 8) return nullptr;
  for (const auto& t : turns) {
    std::string text = collapse_whitespace(t.text);
    if (char_count(text) < 8) continue;
    // Tested both ways because either text may be the shorter one: a turn "Here is the chart" (17
    // characters) fits the prefix "Here is the chart you asked for", while a turn "Here is" (7)
    // was skipped above.
    if (text.starts_with(prefix) || prefix.starts_with(first_chars(text, 50))) return &t;
  }
  return nullptr;
}

}  // namespace

// The text is stored with its whitespace collapsed because matching_turn collapses the turn's text
// before comparing. A failed write is dropped and the caller is not told.
void archive_provider_artifact(Db& db, const std::string& thread_id, const std::string& node_id,
                               std::string_view text, const std::string& artifact_type,
                               const std::string& artifact_source) {
  (void)db.run(
      "INSERT OR REPLACE INTO artifact_archive (thread_id, provider_node_id, text_prefix, "
      "artifact_type, artifact_source, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      thread_id, node_id, first_chars(collapse_whitespace(text), 120), artifact_type,
      artifact_source, now_ms_or_zero());
}

// A query that cannot be prepared or bound gives 0, the same answer as an empty archive.
std::uint32_t reapply_archived_artifacts(Db& db, const std::string& thread_id) {
  auto archive_st = db.prepare(
      "SELECT provider_node_id, text_prefix, artifact_type, artifact_source FROM artifact_archive "
      "WHERE thread_id = ?1 ORDER BY provider_node_id, text_prefix");
  if (!archive_st || !archive_st->bind(1, thread_id)) return 0;
  auto archive = readable_rows<ArchivedArtifact>(*archive_st, archived_artifact_from_row);
  if (archive.empty()) return 0;

  auto turns_st = db.prepare(std::string("SELECT id, COALESCE(") + kStoredTextSql +
                             ", ''), COALESCE(provider_node_id, ''), artifact_source IS NOT NULL "
                             "FROM turns WHERE thread_id = ?1 AND role = 'assistant' "
                             "ORDER BY created_at ASC, id ASC");
  if (!turns_st || !turns_st->bind(1, thread_id)) return 0;
  auto turns = readable_rows<CandidateTurn>(*turns_st, candidate_turn_from_row);

  std::uint32_t updated = 0;
  for (const auto& a : archive) {
    const CandidateTurn* turn = matching_turn(a, turns);
    // A source already on the turn is kept. As the flag is from the snapshot, two archive rows
    // fitting one bare turn both write it and the later stays; rows with an empty node id sort
    // first, so one with a node id can replace their result.
    if (!turn || turn->has_artifact) continue;
    auto r = db.run("UPDATE turns SET artifact_source = ?2, artifact_type = ?3 WHERE id = ?1",
                    turn->id, a.artifact_source, a.artifact_type);
    if (r) updated += static_cast<std::uint32_t>(db.changes());
  }
  return updated;
}

DbResult<ArtifactTurnRow> import_turn_from_row(const Stmt& row) {
  ArtifactTurnRow r;
  auto read = read_texts(row, {&r.node_id, &r.text, &r.artifact_type, &r.artifact_source});
  if (!read) return read.error();
  return r;
}

// Unlike readable_rows, a failing step is reported here, so a caller does not take a partial list
// for the whole.
Result<std::vector<ArtifactTurnRow>> list_artifact_turns(Db& db, const std::string& thread_id) {
  auto st = db.prepare(std::string("SELECT COALESCE(provider_node_id, ''), COALESCE(") +
                       kStoredTextSql +
                       ", ''), artifact_type, artifact_source FROM turns WHERE thread_id = ?1 "
                       "AND artifact_source IS NOT NULL AND artifact_type IS NOT NULL");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  std::vector<ArtifactTurnRow> rows;
  // A row that does not read is passed over.
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    if (auto r = import_turn_from_row(row)) rows.push_back(std::move(r).value());
    return true;
  });
  if (!read) return db_fail(read.error());
  return rows;
}

// The count is of the rows handed to the archive.
Result<std::size_t> archive_artifact_turns(Db& db, const std::string& thread_id) {
  auto rows = list_artifact_turns(db, thread_id);
  if (!rows) return std::move(rows).take_error();
  for (const auto& r : *rows) {
    archive_provider_artifact(db, thread_id, r.node_id, r.text, r.artifact_type, r.artifact_source);
  }
  return rows->size();
}

Result<std::uint32_t> attach_provider_artifacts(const std::optional<std::string>& caller_service,
                                                const std::string& service,
                                                const std::string& remote_thread_id,
                                                const std::vector<ProviderArtifactInput>& artifacts,
                                                const DbOpener& open,
                                                const ArtifactsUpdatedEmitter& emit) {
  // Checked before the database is opened; a caller with no known service is refused too.
  if (!caller_service || *caller_service != service) {
    return fail(fill("attach_provider_artifacts refused: the calling window is not the {} window",
                     {service}));
  }
  if (artifacts.empty() || trim_unicode(remote_thread_id).empty()) return std::uint32_t{0};
  auto db = open();
  if (!db) return db_fail(db.error());
  auto thread_id = find_thread_id_by_remote(*db, service, remote_thread_id);
  // A conversation with no local thread is not an error: nothing is archived and the answer is 0.
  if (!thread_id) return std::uint32_t{0};

  for (const auto& a : artifacts) {
    // The size is in bytes after trimming: "<svg></svg>" has 11 and is passed over. The source
    // itself is archived untrimmed.
    if (trim_unicode(a.source).size() < 20) continue;
    // Without a message id the node id is empty, which leaves the text prefix as the only way to
    // find the turn.
    archive_provider_artifact(*db, *thread_id, trim_unicode(a.message_id.value_or("")),
                              a.text_prefix, a.artifact_type.value_or("html"), a.source);
  }
  // Covers the thread's whole archive, so the count can include drawings archived by earlier
  // calls.
  const std::uint32_t updated = reapply_archived_artifacts(*db, *thread_id);
  say(fill("[attach-artifacts] updated {} turns for {}:{}", {std::to_string(updated), service, remote_thread_id}));
  if (updated > 0 && emit) emit(*thread_id);
  return updated;
}

}  // namespace orv
