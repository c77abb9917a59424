#pragma once
// The turns of a thread outside the provider bridge: the transcript listing, a turn written
// from plain text, an in-place edit, and the count of turns the provider has committed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/inputs.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace orv {

// Every turn of the thread, oldest first (then id ascending), whatever its sync state.
Result<std::vector<TurnRecord>> list_turns_for_thread(const std::filesystem::path& db_path, const std::string& thread_id);

Result<TurnRecord> append_local_turn(const std::filesystem::path& db_path, const std::string& thread_id, const std::string& role,
                                     const std::string& plain_text,
                                     const std::optional<std::vector<BridgeAttachmentInput>>& attachments,
                                     const std::optional<std::string>& attempt_id,
                                     const std::optional<std::string>& sync_state);

// Replaces the member "text" of the raw JSON (other members kept, keys sorted) and the HTML.
Status update_turn_text(const std::filesystem::path& db_path, const std::string& turn_id, const std::string& text);

// provider_confirmed and provider_imported turns; for a Claude thread provider_pending too.
Result<std::int64_t> get_committed_turn_count(const std::filesystem::path& db_path, const std::string& thread_id);

}  // namespace orv
