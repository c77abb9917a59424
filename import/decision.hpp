#pragma once
// Whether a captured provider conversation replaces the stored turns, leaves a larger stored
// copy in place (with the new turns appended), repairs the latest bridged reply, is rejected,
// or waits for a send still in flight. Everything up to the choice; apply.hpp carries it out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/state.hpp"  // BranchSwitchStore
#include "core/inputs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "import/imported_turn.hpp"
#include "import/pending.hpp"
#include "import/tail.hpp"

namespace orv {

inline constexpr const char* kImportFieldsRequiredText = "service, remote_thread_id, and title are required";
inline constexpr const char* kDeferredMessage = "Import deferred \xE2\x80\x94 a message is in flight for this thread.";
std::string branch_mismatch_message(const std::string& service);
std::string repaired_message(const std::string& service);
std::string earlier_conversation_message(const std::string& service);
// The refusals of a mapping that cannot be trusted, naming the stored turns kept.
std::string guessed_branch_message(const std::string& service, std::int64_t stored_turns);
std::string looping_mapping_message(const std::string& service, std::int64_t stored_turns);

// One call of the import command, its arguments unchanged.
struct ImportRequest {
  std::string service;
  std::string remote_thread_id;
  std::string title;
  std::vector<ProviderImportTurnInput> turns;
  bool silent = false;
  Json debug_info;  // null when absent
  // The provider's own last change of the conversation (ms), when the page read one.
  std::optional<std::int64_t> updated_at;
  // When the provider made the conversation (ms), when the page read it.
  std::optional<std::int64_t> created_at;
};

// confirm: the capture is the stored copy (same turns, in order) from a source the count rule
// would refuse at that size; it confirms the copy and its sends without rewriting it.
// reject_earlier: an earlier conversation of the thread's chain, while the thread holds turns
// of a later one; reject_unreadable: a mapping whose messages link in a loop, over stored
// turns. Nothing is written for either.
enum class ImportOutcome {
  replace, preserve, repair, reject_branch, reject_count, defer, confirm, reject_earlier, reject_unreadable
};

// What the decision found, handed to the outcome.
struct ImportContext {
  std::string thread_id;
  std::int64_t now = 0;
  std::int64_t stored_turns = 0;
  std::int64_t received_turns = 0;
  std::string source;   // as the page named it, for the status and the stored rows
  CaptureSource kind = CaptureSource::other;  // the same, read once
  bool marker = false;  // a captured text carries one of the phrases of a newest reply
  bool silent = false;
  // The page found no current node in the mapping: its branch is a guess, never a switch.
  bool current_node_missing = false;
  // The page's walk of the mapping met a message whose parents lead back to itself.
  bool mapping_loops = false;
  std::optional<std::string> rejection;  // the count rule's text, when it refused
  // The conversation's own time for the thread's last_updated; none: a stored thread keeps its
  // own (an import is not a change of the conversation) and a new one takes now.
  std::optional<std::int64_t> conversation_time;
};

struct ImportDecision {
  ImportOutcome outcome = ImportOutcome::replace;
  ImportContext context;
  // What a refused count leaves to bring in line, written by a repair or a preserve: the newest
  // stored replies the capture rewrites, and the bridged reply it repairs.
  std::vector<TailRewrite> tail_rewrites;
  std::optional<BridgeReplyRepair> repair;
};

// True when a captured plain text holds "Now back to your system" or "Test your Refine Client
// Response node".
bool captures_latest_marker(const std::vector<ProviderImportTurnInput>& turns);

// The thread of the conversation, inserted or updated (title kept when the user set it or the
// new one is a "Cached thread " placeholder; origin imported; last_updated the conversation's own
// time when known, else kept, and now for a new row). A conversation that a session transition
// chained to a thread updates that thread. Answers its id.
Result<std::string> upsert_imported_thread(Db& db, const std::string& service,
                                           const std::string& remote_thread_id,
                                           const std::string& title, std::int64_t now,
                                           std::optional<std::int64_t> conversation_time);

// The thread a capture of the conversation belongs to, read without writing: the thread a
// session transition chained it to, else the conversation's own, else the id a new row takes.
Result<std::string> imported_thread_id(Db& db, const std::string& service, const std::string& remote_thread_id);

// The same title rule, last_updated and origin on the row of a known thread.
Status touch_imported_thread(Db& db, const std::string& thread_id, const std::string& title,
                             std::optional<std::int64_t> conversation_time);

std::string poisoned_lock_error();
// Removes the thread from the approvals and answers whether it was there.
Result<bool> take_branch_approval(BranchSwitchStore& store, const std::string& thread_id);

// The thread, the counts, the deferral, the count rule, the branch check and, for a refused
// count, the tail rewrites and the bridged-reply repair to make, on the command's connection.
// Nothing is written here (apply.hpp writes an outcome's rows in one transaction), so a refused
// capture leaves the store as it was. An error ends the import.
Result<ImportDecision> decide_import(Db& db, const ImportRequest& request, std::int64_t now,
                                     BranchSwitchStore& approvals);

}  // namespace orv
