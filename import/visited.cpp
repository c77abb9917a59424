#include "import/visited.hpp"

#include <iostream>

#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "import/row_queries.hpp"

namespace orv {

namespace {

std::optional<std::string> after(std::string_view url, std::string_view marker) {
  auto at = url.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(at + marker.size());
  auto id = rest.substr(0, rest.find_first_of("/?#"));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::optional<std::string> visited_conversation_id(std::string_view url) {
  if (auto id = after(url, "/c/")) return id;
  return after(url, "/chat/");
}

std::string cached_thread_title(std::string_view remote_thread_id) {
  std::size_t end = 0;
  for (int n = 0; n < 12 && end < remote_thread_id.size(); ++n) decode_utf8_at(remote_thread_id, end);
  return "Cached thread " + std::string(remote_thread_id.substr(0, end));
}

Status register_visited_provider_thread(const std::filesystem::path& db_path,
                                        const std::string& service, const std::string& url) {
  auto id = visited_conversation_id(url);
  if (!id) return ok_status();
  if (db_path.empty()) return fail("the local store is not open");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto ms = now_ms();
  if (!ms) return fail(ms.error());
  auto thread = upsert_indexed_thread(*db, service, *id, cached_thread_title(*id), *ms, std::nullopt);
  if (!thread) return std::move(thread).take_error();
  std::cout << "[" << service << "] registered remote-available thread "
            << thread->remote_thread_id << " (" << thread->title << ")" << std::endl;
  return ok_status();
}

}  // namespace orv
