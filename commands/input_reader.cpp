/*
 * Reads JSON values into typed input records, or gives back the text of the first error met. A
 * table per record type pairs each JSON key with a small reader function; read_record checks a
 * value against that table, and read_list applies one reader to the elements of an array. The
 * readers nest, so a user turn reads its attachments through the same two functions. Scalar
 * readers accept just their own JSON kind and convert nothing between kinds. The result_form
 * overloads go the other way, from records to JSON.
 */
#include "commands/input_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "core/text.hpp"

namespace orv {

namespace {

std::string shortest_double(double d) {
  char buf[64];
  // Writes the fewest characters that read back to the same double, for which 64 are ample. 3.0
  // comes out as "3" and gains ".0" below; 1e300 comes out as "1e+300" and stays. The "n" in the
  // search keeps "inf" and "nan" from gaining a suffix.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // A floating point value should read as one even when it is whole: 3.0, not 3.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Writes the result into a plain or an optional member; the error text when reading failed.
template <class T>
std::optional<std::string> into(T& dst, Result<T> res) {
  // An empty return means success, the reverse of what a Result tells. On failure dst stays as it
  // was.
  if (!res) return res.error();
  dst = std::move(*res);
  return std::nullopt;
}
// For an optional member only this overload fits: the one above would need T to be the optional
// and the plain type at once.
template <class T>
std::optional<std::string> into(std::optional<T>& dst, Result<T> res) {
  if (!res) return res.error();
  dst = std::move(*res);
  return std::nullopt;
}

// One row of a record's table. The reader is a plain function pointer, so the lambdas in the
// tables must not capture anything.
template <class R>
struct Member {
  const char* key;
  bool required;
  std::optional<std::string> (*read)(R& record, const Json& value);
};

// Accepts an object by key or an array by position. A bad value is reported ahead of a missing
// member or a wrong length, because those are judged after the values have been read. The record
// starts value-initialised, so a skipped member keeps its default.
template <class R, std::size_t N>
Result<R> read_record(const Json& v, const std::array<Member<R>, N>& members,
                      const char* struct_name) {
  R record{};
  if (v.is_object()) {
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    // Sorting makes the reported error independent of the order in which the keys were written: if
    // title and updatedAt are both wrong, the title error is returned.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::array<bool, N> seen{};
    for (const auto& [key, value] : items) {
      std::size_t i = 0;
      while (i < N && *key != members[i].key) ++i;
      if (i == N) continue;  // undeclared: its value is never looked at
      seen[i] = true;
      // Null for an optional member is the same as leaving it out. Null for a required one goes on
      // to its reader, which refuses it as a wrong type and not as missing.
      if (value->is_null() && !members[i].required) continue;
      if (auto err = members[i].read(record, *value)) return fail(*err);
    }
    // Runs in table order, so an empty object read as a thread reports remoteThreadId and not
    // title.
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].required && !seen[i]) {
        return fail(std::string("missing field `") + members[i].key + "`");
      }
    }
    return record;
  }
  if (v.is_array()) {
    // Elements are taken in order as the members they stand for; the length is judged when
    // the array runs out before the members do, or has elements left over.
    std::size_t n = v.size();
    // Positions follow the member table, so reordering a table's rows changes what array input
    // means.
    for (std::size_t i = 0; i < N && i < n; ++i) {
      const Json& value = v[i];
      if (value.is_null() && !members[i].required) continue;
      if (auto err = members[i].read(record, value)) return fail(*err);
    }
    // Optional members count too: two elements for a thread fail with "invalid length 2, expected
    // struct ProviderThreadInput with 4 elements".
    if (n < N) {
      return fail("invalid length " + std::to_string(n) + ", expected " + struct_name + " with " +
                  std::to_string(N) + " elements");
    }
    if (n > N) {
      return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    return record;
  }
  return fail(invalid_type_text(v, struct_name));
}

// Stops at the first bad element and drops the ones already read. The error text is the element's
// own and does not give its index. An empty array gives an empty list.
template <class R>
Result<std::vector<R>> read_list(const Json& v, Result<R> (*element)(const Json&)) {
  if (!v.is_array()) return fail(invalid_type_text(v, "a sequence"));
  std::vector<R> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = element(e);
    if (!r) return std::move(r).take_error();
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<BridgeAttachmentInput>> attachments_of(const Json& v) {
  return read_attachment_list(v);
}

const std::array<Member<ProviderUserTurnInput>, 7> kUserTurnMembers{{
    {"threadId", true,
     [](ProviderUserTurnInput& r, const Json& v) { return into(r.thread_id, read_text(v)); }},
    {"service", true,
     [](ProviderUserTurnInput& r, const Json& v) { return into(r.service, read_text(v)); }},
    {"role", true,
     [](ProviderUserTurnInput& r, const Json& v) { return into(r.role, read_text(v)); }},
    {"plainText", true,
     [](ProviderUserTurnInput& r, const Json& v) { return into(r.plain_text, read_text(v)); }},
    {"attachments", false,
     [](ProviderUserTurnInput& r, const Json& v) {
       // Null never gets here, as read_record skips it for an optional member; an empty array
       // does, and gives an empty list.
       return into(r.attachments, attachments_of(v));
     }},
    {"attemptId", true,
     [](ProviderUserTurnInput& r, const Json& v) { return into(r.attempt_id, read_text(v)); }},
    {"syncState", false,
     [](ProviderUserTurnInput& r, const Json& v) { return into(r.sync_state, read_text(v)); }},
}};

const std::array<Member<BridgeAttachmentInput>, 3> kAttachmentMembers{{
    {"name", true,
     [](BridgeAttachmentInput& r, const Json& v) { return into(r.name, read_text(v)); }},
    {"mimeType", true,
     [](BridgeAttachmentInput& r, const Json& v) { return into(r.mime_type, read_text(v)); }},
    {"dataUrl", true,
     [](BridgeAttachmentInput& r, const Json& v) { return into(r.data_url, read_text(v)); }},
}};

const std::array<Member<ProviderImportTurnInput>, 7> kImportTurnMembers{{
    {"role", true,
     [](ProviderImportTurnInput& r, const Json& v) { return into(r.role, read_text(v)); }},
    {"plainText", true,
     [](ProviderImportTurnInput& r, const Json& v) { return into(r.plain_text, read_text(v)); }},
    {"renderedHtml", false,
     [](ProviderImportTurnInput& r, const Json& v) { return into(r.rendered_html, read_text(v)); }},
    {"imageUrls", false,
     [](ProviderImportTurnInput& r, const Json& v) {
       // The list itself may be null or left out, but a null inside it fails, since read_text
       // takes strings only.
       return into(r.image_urls, read_text_list(v));
     }},
    {"createdAt", false,
     [](ProviderImportTurnInput& r, const Json& v) { return into(r.created_at, read_integer(v)); }},
    {"source", false,
     [](ProviderImportTurnInput& r, const Json& v) { return into(r.source, read_text(v)); }},
    {"sourceNodeId", false,
     [](ProviderImportTurnInput& r, const Json& v) {
       return into(r.source_node_id, read_text(v));
     }},
}};

// In array form, ["a", "b", null, null] is a thread with remote id "a" and title "b".
const std::array<Member<ProviderThreadInput>, 4> kThreadMembers{{
    {"remoteThreadId", true,
     [](ProviderThreadInput& r, const Json& v) { return into(r.remote_thread_id, read_text(v)); }},
    {"title", true,
     [](ProviderThreadInput& r, const Json& v) { return into(r.title, read_text(v)); }},
    {"updatedAt", false,
     [](ProviderThreadInput& r, const Json& v) { return into(r.updated_at, read_integer(v)); }},
    {"projectName", false,
     [](ProviderThreadInput& r, const Json& v) { return into(r.project_name, read_text(v)); }},
}};

const std::array<Member<ProviderArtifactInput>, 4> kArtifactMembers{{
    {"textPrefix", true,
     [](ProviderArtifactInput& r, const Json& v) { return into(r.text_prefix, read_text(v)); }},
    {"source", true,
     [](ProviderArtifactInput& r, const Json& v) { return into(r.source, read_text(v)); }},
    {"artifactType", false,
     [](ProviderArtifactInput& r, const Json& v) { return into(r.artifact_type, read_text(v)); }},
    {"messageId", false,
     [](ProviderArtifactInput& r, const Json& v) { return into(r.message_id, read_text(v)); }},
}};

}  // namespace

// Names a found value for the error texts. Booleans, numbers and strings are shown with their
// value, arrays and objects by kind alone.
std::string json_found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + shortest_double(v.get<double>()) + "`";
    case Json::value_t::string:
      // Gives the string quoted and escaped as JSON. The replace handler substitutes invalid
      // UTF-8; the default handler would throw while the error is being described.
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "unknown value";
}

// The number 5 where text is wanted reads: invalid type: integer `5`, expected a string.
std::string invalid_type_text(const Json& found, std::string_view expected) {
  return fill("invalid type: {}, expected {}", {json_found_text(found), expected});
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_boolean(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

Result<std::int64_t> read_integer(const Json& v) {
  // The parser keeps the number's written kind: 3.0 and 1e3 are floating point, not integers.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // is_number_integer is also true for unsigned numbers, which is why the test above excludes them
  // and they are range-checked here: 9223372036854775807 passes, 9223372036854775808 is an invalid
  // value.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fill("invalid value: {}, expected i64", {json_found_text(v)}));
    }
    return static_cast<std::int64_t>(u);
  }
  return fail(invalid_type_text(v, "i64"));
}

Result<std::vector<std::string>> read_text_list(const Json& v) { return read_list(v, &read_text); }

Result<ProviderUserTurnInput> read_user_turn_input(const Json& v) {
  return read_record(v, kUserTurnMembers, "struct ProviderUserTurnInput");
}
Result<BridgeAttachmentInput> read_attachment_input(const Json& v) {
  return read_record(v, kAttachmentMembers, "struct BridgeAttachmentInput");
}
Result<ProviderImportTurnInput> read_import_turn_input(const Json& v) {
  return read_record(v, kImportTurnMembers, "struct ProviderImportTurnInput");
}
Result<ProviderThreadInput> read_thread_input(const Json& v) {
  return read_record(v, kThreadMembers, "struct ProviderThreadInput");
}
Result<ProviderArtifactInput> read_artifact_input(const Json& v) {
  return read_record(v, kArtifactMembers, "struct ProviderArtifactInput");
}

Result<std::vector<BridgeAttachmentInput>> read_attachment_list(const Json& v) {
  return read_list(v, &read_attachment_input);
}
Result<std::vector<ProviderImportTurnInput>> read_import_turn_list(const Json& v) {
  return read_list(v, &read_import_turn_input);
}
Result<std::vector<ProviderThreadInput>> read_thread_list(const Json& v) {
  return read_list(v, &read_thread_input);
}
Result<std::vector<ProviderArtifactInput>> read_artifact_list(const Json& v) {
  return read_list(v, &read_artifact_input);
}

// Writes the same camelCase keys that kAttachmentMembers reads, so read_attachment_input accepts
// the output.
Json result_form(const BridgeAttachmentInput& a) {
  Json j = Json::object();
  j["name"] = a.name;
  j["mimeType"] = a.mime_type;
  j["dataUrl"] = a.data_url;
  return j;
}

Json result_form(const std::vector<BridgeAttachmentInput>& list) {
  // Starting from an array makes an empty list come out as [], where a default Json would be null.
  Json out = Json::array();
  for (const auto& a : list) out.push_back(result_form(a));
  return out;
}

// Uses snake_case keys, unlike the camelCase of the input records. An unset attempt_id keeps its
// key.
Json result_form(const RetryTurnRecord& r) {
  Json j = Json::object();
  j["thread_id"] = r.thread_id;
  j["turn_id"] = r.turn_id;
  j["service"] = r.service;
  j["remote_thread_id"] = r.remote_thread_id;
  j["attempt_id"] = optional_json(r.attempt_id);
  return j;
}

}  // namespace orv
