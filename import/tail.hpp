#pragma once
// Whether a capture may replace a thread's stored turns (the count rule), and, when a capture
// of the conversation mapping may not, bringing the newest stored replies in line with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inputs.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "import/imported_turn.hpp"

namespace orv {

inline constexpr const char* kClaudeFewerTurnsText =
    "Orvanel kept the existing local copy because Claude returned fewer turns than expected.";
inline constexpr const char* kChatgptFewerTurnsText =
    "Orvanel kept the existing local copy because ChatGPT returned fewer turns than expected.";
inline constexpr const char* kPartialThreadText =
    "Orvanel kept the existing local copy because the provider only returned a partial thread.";

// None lets the import go on; otherwise the reason the stored copy is kept. Judged by the
// capture's source only, never by the service.
std::optional<std::string> partial_import_rejection(std::int64_t stored_turns,
                                                    std::int64_t received_turns,
                                                    std::string_view source);
// The same rule, its text naming the thread's own provider ("claude": Claude, else ChatGPT).
std::optional<std::string> partial_import_rejection(std::int64_t stored_turns,
                                                    std::int64_t received_turns,
                                                    std::string_view source, std::string_view service);
std::optional<std::string> partial_import_rejection(std::int64_t stored_turns, std::int64_t received_turns,
                                                    CaptureSource source, std::string_view service);

// A stored reply the capture's turn at `captured` rewrites.
struct TailRewrite {
  std::string turn_id;
  std::size_t captured = 0;
};

// The rewrites of reconcile_current_conversation_tail, found without writing.
Result<std::vector<TailRewrite>> current_conversation_tail_rewrites(Db& db, const std::string& thread_id,
                                                                   const std::vector<ProviderImportTurnInput>& turns);
// Writes them (each row as the provider's confirmed copy); answers the rows rewritten.
Result<std::uint64_t> write_tail_rewrites(Db& db, const std::vector<TailRewrite>& rewrites,
                                          const std::vector<ProviderImportTurnInput>& turns,
                                          const std::string& source);

// Pairs the capture's conversational turns with the thread's newest stored ones, oldest first,
// and rewrites each stored reply whose text differs as the provider's confirmed copy. Nothing
// is written unless every pair's roles agree and no pair carries two different node ids; a
// reply to be rewritten either shares its node id with the stored one, or follows a user turn
// that agrees and is no reply the stored copy already holds elsewhere. So a capture that lacks
// the newest exchanges (repeated prompts included) never shifts older replies onto newer
// turns. Answers the number of rows rewritten.
Result<std::uint64_t> reconcile_current_conversation_tail(Db& db, const std::string& thread_id,
                                                          const std::vector<ProviderImportTurnInput>& turns,
                                                          const std::string& source);

}  // namespace orv
