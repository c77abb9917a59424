/*
 * Answers artifact requests straight from the database: the request path becomes a turn id, the id
 * selects one row, and the row's text becomes the response body. Each request opens the database
 * anew, so nothing is cached between requests.
 */
#include "features/artifact_documents.hpp"

#include "config/app_context.hpp"
#include "config/serve.hpp"
#include "core/store_file.hpp"

namespace orv {

namespace {

AssetResponse not_found() {
  return AssetResponse{404, "text/plain", "no such artifact", {}};
}

std::optional<std::string> artifact_source(const std::filesystem::path& database, const std::string& turn_id) {
  if (database.empty() || turn_id.empty()) return std::nullopt;
  auto db = open_db_at(database);
  if (!db) return std::nullopt;
  auto st = db->prepare("SELECT artifact_source FROM turns WHERE id = ?1");
  if (!st || !st->bind(1, turn_id)) return std::nullopt;
  auto row = st->step();
  // Three outcomes end here alike: a failed step, no row for the id, and a column holding NULL or
  // another non-text value.
  if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
  auto text = st->text(0);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

}  // namespace

AssetResponse serve_artifact_document(const std::filesystem::path& database, std::string_view path) {
  // One path segment: the percent-encoded turn id (an encoded "/" belongs to the id).
  std::string_view segment = path.substr(0, path.find_first_of("?#"));
  // Tested before decoding, so "t1?v=2" reads as "t1", "a%2Fb" passes and "a/b" is a 404.
  if (segment.empty() || segment.find('/') != std::string_view::npos) return not_found();
  std::string turn_id = asset_lookup_key(segment).substr(1);
  auto source = artifact_source(database, turn_id);
  if (!source) return not_found();
  AssetResponse r;
  r.status = 200;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(*source);
  r.headers.emplace_back("Content-Security-Policy", kArtifactSecurityPolicy);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

AssetHandler make_artifact_handler(std::function<std::filesystem::path()> database) {
  // An engaged optional comes back even on failure, as a 404.
  return [database = std::move(database)](const std::string& path) -> std::optional<AssetResponse> {
    return serve_artifact_document(database(), path);
  };
}

}  // namespace orv
