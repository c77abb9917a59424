/*
 * Turns a captured turn into the values that are stored or compared: its raw JSON, its image list,
 * its role and its compare key. Apart from normalise_captured_turns, which trims the turns in
 * place, the functions leave their input as it is. A fresh capture and a stored row both end in
 * turn_compare_text, so the two sides must filter image references alike for equal turns to get
 * equal keys.
 */
#include "import/imported_turn.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "import/turn_text.hpp"

namespace orv {

std::string imported_turn_raw_json(const ProviderImportTurnInput& turn, std::string_view source,
                                   const std::optional<std::string>& repaired_attempt_id) {
  Json raw = Json::object();
  raw["imageUrls"] = captured_image_urls(turn);
  raw["providerCreatedAt"] = optional_json(turn.created_at);
  if (repaired_attempt_id) raw["repairedBridgeAttemptId"] = *repaired_attempt_id;
  raw["source"] = std::string(source);
  raw["sourceNodeId"] = captured_node_id(turn);
  raw["text"] = trim_unicode(turn.plain_text);
  return dump_compact(raw);
}

std::optional<std::string> kept_rendered_html(const ProviderImportTurnInput& turn) {
  return non_blank_text(turn.rendered_html);
}

std::vector<std::string> captured_image_urls(const ProviderImportTurnInput& turn) {
  std::vector<std::string> out;
  if (!turn.image_urls) return out;
  for (const auto& url : *turn.image_urls) {
    if (trim_unicode(url).empty()) continue;
    // The reference is compared and kept untrimmed, so "a" and " a" count as two pictures.
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  }
  return out;
}

// Stops at the first reference that is not blank, so it answers 1 exactly when captured_image_urls
// would return a non-empty list.
std::int64_t captured_has_images(const ProviderImportTurnInput& turn) {
  if (!turn.image_urls) return 0;
  for (const auto& url : *turn.image_urls) {
    if (!trim_unicode(url).empty()) return 1;
  }
  return 0;
}

namespace {
// A control character that no collapsed text starts with, so an image key never meets a text.
constexpr std::string_view kImagesKeyPrefix = "\x01images:";
}  // namespace

// Words win over pictures: a turn with both is compared by its words alone. Blank text with the
// one image "u1" gives the prefix followed by ["u1"], so the order of the images counts.
std::string turn_compare_text(std::string_view text, const std::vector<std::string>& image_urls) {
  std::string collapsed = collapse_whitespace(text);
  if (!collapsed.empty() || image_urls.empty()) return collapsed;
  return std::string(kImagesKeyPrefix) + dump_compact(Json(image_urls));
}

std::string stored_compare_text(std::string_view text, std::string_view images_json) {
  std::vector<std::string> urls;
  // The last argument turns parse exceptions off: damaged or empty JSON gives a value that is no
  // array, and the list stays empty.
  Json parsed = Json::parse(images_json.begin(), images_json.end(), nullptr, false);
  if (parsed.is_array()) {
    for (const auto& u : parsed) {
      // The same blank and duplicate rules as captured_image_urls; if they differed, a
      // picture-only turn would no longer match its stored row.
      if (u.is_string() && !trim_unicode(u.get_ref<const std::string&>()).empty() &&
          std::find(urls.begin(), urls.end(), u.get<std::string>()) == urls.end()) {
        urls.push_back(u.get<std::string>());
      }
    }
  }
  return turn_compare_text(text, urls);
}

TurnRole turn_role(std::string_view role) {
  const std::string_view trimmed = trimmed_view(role);
  if (trimmed == "user") return TurnRole::user;
  if (trimmed == "assistant") return TurnRole::assistant;
  return TurnRole::other;
}

TurnRole turn_role(const ProviderImportTurnInput& turn) { return turn_role(turn.role); }

std::string_view role_text(TurnRole role) {
  switch (role) {
    case TurnRole::user:
      return "user";
    case TurnRole::assistant:
      return "assistant";
    case TurnRole::other:
      break;
  }
  return {};
}

CaptureSource capture_source(std::string_view source) {
  if (source == "json_mapping") return CaptureSource::json_mapping;
  if (source == "json_messages") return CaptureSource::json_messages;
  if (source == "claude-api") return CaptureSource::claude_api;
  if (source == "dom") return CaptureSource::dom;
  return CaptureSource::other;
}

void normalise_captured_turns(std::vector<ProviderImportTurnInput>& turns) {
  for (auto& t : turns) {
    // The view points into t.role itself, so the text is copied out before the assignment
    // overwrites it.
    if (std::string_view role = trimmed_view(t.role); role.size() != t.role.size()) t.role = std::string(role);
    if (std::string_view text = trimmed_view(t.plain_text); text.size() != t.plain_text.size()) {
      t.plain_text = std::string(text);
    }
  }
}

bool is_conversational_turn(const ProviderImportTurnInput& turn) {
  if (turn_role(turn) == TurnRole::other) return false;
  return !trimmed_view(turn.plain_text).empty() || captured_has_images(turn) != 0;
}

std::string captured_node_id(const ProviderImportTurnInput& turn) {
  return turn.source_node_id.value_or("");
}

}  // namespace orv
