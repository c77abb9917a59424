#include "import/imported_turn.hpp"

#include "core/json.hpp"
#include "core/records.hpp"
#include "core/text.hpp"

namespace orv {

std::string imported_turn_raw_json(const ProviderImportTurnInput& turn, std::string_view source,
                                   const std::optional<std::string>& repaired_attempt_id) {
  Json raw = Json::object();
  raw["imageUrls"] = turn.image_urls ? Json(*turn.image_urls) : Json::array();
  raw["providerCreatedAt"] = optional_json(turn.created_at);
  if (repaired_attempt_id) raw["repairedBridgeAttemptId"] = *repaired_attempt_id;
  raw["source"] = std::string(source);
  raw["sourceNodeId"] = captured_node_id(turn);
  raw["text"] = trim_unicode(turn.plain_text);
  return dump_compact(raw);
}

std::string imported_turn_raw_json(const ProviderImportTurnInput& turn, std::string_view source,
                                   std::string_view trimmed_text, const std::vector<std::string>& image_urls) {
  Json raw = Json::object();
  raw["imageUrls"] = image_urls;
  raw["providerCreatedAt"] = optional_json(turn.created_at);
  raw["source"] = std::string(source);
  raw["sourceNodeId"] = captured_node_id(turn);
  raw["text"] = std::string(trimmed_text);
  return dump_compact(raw);
}

std::optional<std::string> kept_rendered_html(const ProviderImportTurnInput& turn) {
  return non_blank_text(turn.rendered_html);
}

std::int64_t captured_has_images(const ProviderImportTurnInput& turn) {
  return turn.image_urls && !turn.image_urls->empty() ? 1 : 0;
}

std::string captured_node_id(const ProviderImportTurnInput& turn) {
  return turn.source_node_id.value_or("");
}

}  // namespace orv
