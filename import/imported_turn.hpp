#pragma once
// How a captured turn is written into a stored row, shared by the rewrite of a stored reply,
// the append of new turns and the repair of a bridged reply; and how stored turns' texts are
// read in SQL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inputs.hpp"

namespace orv {

// A captured turn's role, read once: its text trimmed, exactly "user" or "assistant", else other
// (system, tool and hidden messages, which no import stores).
enum class TurnRole { user, assistant, other };
TurnRole turn_role(std::string_view role);
TurnRole turn_role(const ProviderImportTurnInput& turn);
// "user", "assistant", or the empty text for other.
std::string_view role_text(TurnRole role);

// Where a capture came from, by the exact source text its page gave: the conversation mapping,
// a flat message list, Claude's API, the rendered page; other for anything else.
enum class CaptureSource { json_mapping, json_messages, claude_api, dom, other };
CaptureSource capture_source(std::string_view source);

// Where the capture enters the native side: each turn's role and plain text trimmed, once, so
// every rule after reads them as they are.
void normalise_captured_turns(std::vector<ProviderImportTurnInput>& turns);

// The "text" member of a turn's raw JSON, or NULL. Raw JSON that does not parse reads as an
// object without members, so one damaged row never fails a query over its whole thread.
inline constexpr const char* kStoredTextSql =
    "(CASE WHEN json_valid(content_raw_json) THEN json_extract(content_raw_json, '$.text') END)";
// The same for the member "sourceNodeId".
inline constexpr const char* kStoredSourceNodeSql =
    "(CASE WHEN json_valid(content_raw_json) THEN json_extract(content_raw_json, '$.sourceNodeId') "
    "END)";

// The same for the member "imageUrls" (a JSON text of the list).
inline constexpr const char* kStoredImagesSql =
    "(CASE WHEN json_valid(content_raw_json) THEN json_extract(content_raw_json, '$.imageUrls') END)";

// The form in which a turn's words are compared with another's: the collapsed text, or for a
// turn with only pictures a key of its image list (never equal to any text), else empty.
std::string turn_compare_text(std::string_view text, const std::vector<std::string>& image_urls);
// The same from a stored image list's JSON text.
std::string stored_compare_text(std::string_view text, std::string_view images_json);

// Compact JSON with the keys imageUrls, providerCreatedAt, [repairedBridgeAttemptId,] source,
// sourceNodeId and text, in that (byte) order; the text trimmed.
std::string imported_turn_raw_json(const ProviderImportTurnInput& turn, std::string_view source,
                                   const std::optional<std::string>& repaired_attempt_id = std::nullopt);

// The captured HTML when it holds a non-white-space character, unchanged; otherwise none.
std::optional<std::string> kept_rendered_html(const ProviderImportTurnInput& turn);
// The capture's image references that are not blank, each once, in captured order: a page
// can name one picture twice (a tool message and its reply, or two resolutions of one file).
std::vector<std::string> captured_image_urls(const ProviderImportTurnInput& turn);
// 1 when the capture lists at least one image reference.
std::int64_t captured_has_images(const ProviderImportTurnInput& turn);
// A turn every import path stores: its trimmed role is "user" or "assistant" and it has text
// or a picture (a generated image's reply is often nothing else).
bool is_conversational_turn(const ProviderImportTurnInput& turn);
// The capture's node id, untrimmed; the empty text when it has none.
std::string captured_node_id(const ProviderImportTurnInput& turn);

}  // namespace orv
