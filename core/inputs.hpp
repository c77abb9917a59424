#pragma once
// The structured records pages send inside command arguments. The readers (and their exact
// failure texts) live with the dispatcher; these are the plain values a body receives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct BridgeAttachmentInput {
  std::string name;
  std::string mime_type;  // key "mimeType"
  std::string data_url;   // key "dataUrl"
};

struct ProviderUserTurnInput {
  std::string thread_id;
  std::string service;
  std::string role;
  std::string plain_text;
  std::optional<std::vector<BridgeAttachmentInput>> attachments;
  std::string attempt_id;
  std::optional<std::string> sync_state;
};

struct ProviderImportTurnInput {
  std::string role;
  std::string plain_text;
  std::optional<std::string> rendered_html;
  std::optional<std::vector<std::string>> image_urls;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> source;
  std::optional<std::string> source_node_id;
};

struct ProviderThreadInput {
  std::string remote_thread_id;
  std::string title;
  std::optional<std::int64_t> updated_at;
  std::optional<std::string> project_name;
};

struct ProviderArtifactInput {
  std::string text_prefix;
  std::string source;
  std::optional<std::string> artifact_type;
  std::optional<std::string> message_id;
};

}  // namespace orv
