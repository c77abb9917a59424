#include "import/cached_images.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/rows.hpp"
#include "core/text.hpp"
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
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<CachedImageQueue> collect_cached_turn_images(Db& db, const std::string& thread_id) {
  auto st = bound_query(db,
                        "SELECT role, content_raw_json FROM turns WHERE thread_id = ?1 AND has_images = 1 "
                        "AND content_raw_json IS NOT NULL ORDER BY created_at ASC, id ASC",
                        thread_id);
  if (!st) return db_fail(st.error());
  CachedImageQueue queue;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail(row.error());
    if (!*row) break;
    std::string role, raw_text;
    if (auto r = read_texts(*st, {&role, &raw_text}); !r) return db_fail(r.error());
    Parsed raw = Parsed::parse(raw_text, nullptr, false);
    if (raw.is_discarded()) continue;
    if (!raw.is_object()) raw = Parsed::object();
    std::string text;
    if (auto t = raw.find("text"); t != raw.end() && t->is_string()) text = trim_unicode(t->get<std::string>());
    auto images = image_references(raw);
    if (images.empty()) continue;
    queue.push_back(CachedTurnImages{role, turn_match_key(role, text), std::move(images)});
  }
  return queue;
}

std::optional<std::vector<std::string>> cached_images_for_turn(CachedImageQueue& queue,
                                                               std::string_view role,
                                                               std::string_view text) {
  const std::string key = turn_match_key(role, text);
  auto take = [&](auto it) {
    std::vector<std::string> images = std::move(it->images);
    queue.erase(it);
    return images;
  };
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->role == role && it->key == key) return take(it);
  }
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->role == role) return take(it);
  }
  return std::nullopt;
}

void drop_cached_images_of_turn(CachedImageQueue& queue, std::string_view role, std::string_view text) {
  const std::string key = turn_match_key(role, text);
  auto it = std::find_if(queue.begin(), queue.end(),
                         [&](const CachedTurnImages& e) { return e.role == role && e.key == key; });
  if (it != queue.end()) queue.erase(it);
}

}  // namespace orv
