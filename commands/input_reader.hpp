#pragma once
// Reading the input records pages send, and the result forms of the records only commands
// own. Failure texts follow the JSON reader's wording ("invalid type: {}, expected {}",
// "missing field `{}`", "invalid length {}, expected {}") so pages see one style throughout.
#include <optional>
#include <string>
#include <vector>

#include "core/inputs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orv {

// How a JSON value is named in a type failure: null, boolean `true`, integer `-5`,
// floating point `2.5`, string "x", sequence, map.
std::string json_found_text(const Json& value);

// "invalid type: <found>, expected <expected>".
std::string invalid_type_text(const Json& found, std::string_view expected);

// The plain member kinds. Texts accept only strings; integers only whole numbers written
// without fraction or exponent that fit a signed 64-bit integer.
Result<std::string> read_text(const Json& v);
Result<bool> read_boolean(const Json& v);
Result<std::int64_t> read_integer(const Json& v);
Result<std::vector<std::string>> read_text_list(const Json& v);

// One record from an object (members examined in ascending byte order of their keys,
// undeclared ones skipped, then the first missing required member named in declaration order)
// or from an array of exactly as many elements as the record has members.
Result<ProviderUserTurnInput> read_user_turn_input(const Json& v);
Result<BridgeAttachmentInput> read_attachment_input(const Json& v);
Result<ProviderImportTurnInput> read_import_turn_input(const Json& v);
Result<ProviderThreadInput> read_thread_input(const Json& v);
Result<ProviderArtifactInput> read_artifact_input(const Json& v);

// Lists of records: a JSON array, elements read in order, the first failure ends the reading.
Result<std::vector<BridgeAttachmentInput>> read_attachment_list(const Json& v);
Result<std::vector<ProviderImportTurnInput>> read_import_turn_list(const Json& v);
Result<std::vector<ProviderThreadInput>> read_thread_list(const Json& v);
Result<std::vector<ProviderArtifactInput>> read_artifact_list(const Json& v);

// An attachment as it travels back to pages: name, mimeType, dataUrl, in that order.
Json result_form(const BridgeAttachmentInput& a);
Json result_form(const std::vector<BridgeAttachmentInput>& list);

// The identity of a failed user turn that may be sent again.
struct RetryTurnRecord {
  std::string thread_id;
  std::string turn_id;
  std::string service;
  std::string remote_thread_id;
  std::optional<std::string> attempt_id;
};

// thread_id, turn_id, service, remote_thread_id, attempt_id (null when none), in that order.
Json result_form(const RetryTurnRecord& r);

}  // namespace orv
