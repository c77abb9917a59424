/*
 * Reads the picture references of a thread's stored turns into a queue, then hands them back to
 * the turns of a new capture. The queue is the shared state: it is filled from the database first,
 * then thinned by the pictures the capture brought itself, and only then asked turn by turn, since
 * each match takes its entry out. Matching goes by node id first and by role and words second. A
 * separate count per node says how many pictures a partly fetched turn may still take from its
 * stored ones.
 */
#include "import/cached_images.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/rows.hpp"
#include "core/text.hpp"
#include "import/imported_turn.hpp"
#include "import/turn_text.hpp"

namespace orv {

namespace {

using Parsed = nlohmann::json;

bool usable_text(const Parsed& v) { return v.is_string() && !trim_unicode(v.get_ref<const std::string&>()).empty(); }

std::vector<std::string> image_references(const Parsed& raw) {
  std::vector<std::string> out;
  if (auto urls = raw.find("imageUrls"); urls != raw.end() && urls->is_array()) {
    for (const auto& u : *urls) {
      if (usable_text(u)) out.push_back(u.get<std::string>());
    }
  }
  if (auto list = raw.find("attachments"); list != raw.end() && list->is_array()) {
    for (const auto& a : *list) {
      if (!a.is_object()) continue;
      // The camelCase key wins when both are present, even if its value turns out unusable; the
      // other spelling is then not tried.
      auto mime = a.contains("mimeType") ? a.find("mimeType") : a.find("mime_type");
      if (mime == a.end() || !mime->is_string() ||
          !mime->get_ref<const std::string&>().starts_with("image/")) {
        continue;
      }
      auto url = a.contains("dataUrl") ? a.find("dataUrl") : a.find("data_url");
      if (url == a.end() || !usable_text(*url)) continue;
      out.push_back(url->get<std::string>());
    }
  }
  // unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<CachedImageQueue> collect_cached_turn_images(Db& db, const std::string& thread_id) {
  // The node id column wins, and the id inside the JSON stands in when it is null or empty.
  // json_valid guards the JSON functions, which raise an error on malformed text and would fail
  // the whole query. The id settles the order of turns created at the same time.
  auto st = bound_query(db,
                        "SELECT role, content_raw_json, COALESCE(NULLIF(provider_node_id, ''), "
                        "CASE WHEN json_valid(content_raw_json) AND json_type(content_raw_json, '$.sourceNodeId') = 'text' "
                        "THEN json_extract(content_raw_json, '$.sourceNodeId') END, '') FROM turns WHERE thread_id = ?1 AND has_images = 1 "
                        "AND content_raw_json IS NOT NULL ORDER BY created_at ASC, id ASC",
                        thread_id);
  if (!st) return db_fail(st.error());
  CachedImageQueue queue;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    std::string role, raw_text, node;
    if (auto r = read_texts(row, {&role, &raw_text, &node}); !r) return r.error();
    Parsed raw = Parsed::parse(raw_text, nullptr, false);
    // Returning true moves on to the next row, so one unreadable turn does not end the read.
    if (raw.is_discarded()) return true;
    if (!raw.is_object()) raw = Parsed::object();
    std::string text;
    if (auto t = raw.find("text"); t != raw.end() && t->is_string()) text = trim_unicode(t->get<std::string>());
    auto images = image_references(raw);
    if (!images.empty()) {
      queue.push_back(CachedTurnImages{role, turn_match_key(role, text), std::move(node), std::move(images)});
    }
    return true;
  });
  if (!read) return db_fail(read.error());
  return queue;
}

namespace {

CachedImageQueue::iterator own_entry(CachedImageQueue& queue, std::string_view role, std::string_view text,
                                     std::string_view node) {
  // The whole queue is searched by node before any words are compared, so an older entry with the
  // same words cannot win over the exact one.
  if (!node.empty()) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->node == node) return it;
    }
  }
  if (collapse_whitespace(text).empty()) return queue.end();
  const std::string key = turn_match_key(role, text);
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    // Equal words do not match when both sides name a node: a stored "a" and a captured "b" stay
    // apart, while an empty node on either side lets the words decide.
    if (it->role == role && it->key == key && (it->node.empty() || node.empty())) return it;
  }
  return queue.end();
}

}  // namespace

std::optional<std::vector<std::string>> cached_images_for_turn(CachedImageQueue& queue,
                                                               std::string_view role,
                                                               std::string_view text,
                                                               std::string_view node) {
  auto it = own_entry(queue, role, text, node);
  if (it == queue.end()) return std::nullopt;
  std::vector<std::string> images = std::move(it->images);
  // Erasing makes repeated words pair off in order: of two stored "ok" replies without nodes, the
  // first call gets the older one's pictures and the second call the newer one's.
  queue.erase(it);
  return images;
}

void drop_images_the_capture_holds(CachedImageQueue& queue, const std::vector<ProviderImportTurnInput>& turns,
                                   const std::map<std::string, std::int64_t>& partly_fetched) {
  for (const auto& turn : turns) {
    if (queue.empty()) return;
    std::vector<std::string> own = captured_image_urls(turn);
    if (own.empty()) continue;
    const std::string node = captured_node_id(turn);
    // A turn without a node cannot be looked up as partly fetched, so it counts as complete.
    if (node.empty() || !partly_fetched.count(node)) {
      auto it = own_entry(queue, role_text(turn_role(turn)), trimmed_view(turn.plain_text), node);
      if (it != queue.end()) queue.erase(it);
    }
    std::sort(own.begin(), own.end());
    // Only turns with words ever got another turn's pictures; a picture-only turn keeps its own
    // even when the same picture shows on another turn too.
    for (auto e = queue.begin(); e != queue.end();) {
      if (e->key == turn_match_key(e->role, "")) {
        ++e;
        continue;
      }
      // This also trims the entry kept for a partly fetched turn with words: stored a, b, c with a
      // captured leaves b and c to be added later.
      std::erase_if(e->images, [&](const std::string& u) { return std::binary_search(own.begin(), own.end(), u); });
      e = e->images.empty() ? queue.erase(e) : std::next(e);
    }
  }
}

std::map<std::string, std::int64_t> pictures_not_fetched_by_node(const Json& debug_info) {
  std::map<std::string, std::int64_t> out;
  if (!debug_info.is_object()) return out;
  auto by_node = debug_info.find("picturesNotFetchedByNode");
  if (by_node == debug_info.end() || !by_node->is_object()) return out;
  for (auto it = by_node->begin(); it != by_node->end(); ++it) {
    // Zero and negative counts are dropped below, so a node's presence in the map alone means that
    // something is missing, which drop_images_the_capture_holds relies on.
    if (it.key().empty() || !it.value().is_number_integer()) continue;
    const auto n = it.value().get<std::int64_t>();
    if (n > 0) out[it.key()] = n;
  }
  return out;
}

std::vector<std::string> pictures_with_stored(std::vector<std::string> fetched, const std::vector<std::string>& stored,
                                              std::int64_t missing) {
  for (const auto& url : stored) {
    if (missing <= 0) break;
    // A picture already there does not use up the count: fetched a, stored a, b, c and one missing
    // gives a, b.
    if (std::find(fetched.begin(), fetched.end(), url) != fetched.end()) continue;
    fetched.push_back(url);
    --missing;
  }
  return fetched;
}

}  // namespace orv
