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
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  }
  return out;
}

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

std::string turn_compare_text(std::string_view text, const std::vector<std::string>& image_urls) {
  std::string collapsed = collapse_whitespace(text);
  if (!collapsed.empty() || image_urls.empty()) return collapsed;
  return std::string(kImagesKeyPrefix) + dump_compact(Json(image_urls));
}

std::string stored_compare_text(std::string_view text, std::string_view images_json) {
  std::vector<std::string> urls;
  Json parsed = Json::parse(images_json.begin(), images_json.end(), nullptr, false);
  if (parsed.is_array()) {
    for (const auto& u : parsed) {
      if (u.is_string() && !trim_unicode(u.get_ref<const std::string&>()).empty() &&
          std::find(urls.begin(), urls.end(), u.get<std::string>()) == urls.end()) {
        urls.push_back(u.get<std::string>());
      }
    }
  }
  return turn_compare_text(text, urls);
}

bool is_conversational_turn(const ProviderImportTurnInput& turn) {
  std::string role = trim_unicode(turn.role);
  if (role != "user" && role != "assistant") return false;
  return !trim_unicode(turn.plain_text).empty() || captured_has_images(turn) != 0;
}

std::string captured_node_id(const ProviderImportTurnInput& turn) {
  return turn.source_node_id.value_or("");
}

}  // namespace orv
