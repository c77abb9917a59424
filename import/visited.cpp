/*
 * Turns the address of a shown page into a stored thread row. The address passes a host check, a
 * path match and an id check in that order, and failing any of them means "no conversation" rather
 * than an error. Only an address that passes all three leads to the store being opened and a row
 * written, with a title built from the id.
 */
#include "import/visited.hpp"

#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "import/row_queries.hpp"

namespace orv {

namespace {

// Provider conversation ids are plain tokens (uuids and the like); anything else in their
// place, an encoded text above all, is not a conversation.
bool plain_id(std::string_view id) {
  // An empty id is also how an unmatched path arrives here from segment_after, so this line
  // refuses both.
  if (id.empty() || id.size() > 200) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The segment that follows `prefix` at the start of the path, up to the next "/".
std::string_view segment_after(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) != prefix) return {};
  path.remove_prefix(prefix.size());
  // Without a further "/" find gives npos and substr takes the rest, so "/c/abc" and "/c/abc/x"
  // both yield "abc".
  return path.substr(0, path.find('/'));
}

}  // namespace

std::optional<std::string> visited_conversation_id(const ProviderHosts& hosts,
                                                   const std::string& service,
                                                   std::string_view url) {
  // Every service name other than "claude" is read by the "/c/" and "/g/" rules.
  const bool claude = service == "claude";
  if (!origin_on_hosts(url, service_hosts(hosts, service), hosts.schemes)) return std::nullopt;
  auto parsed = parse_url(url);
  if (!parsed || !parsed->has_authority) return std::nullopt;
  std::string_view path = parsed->path;
  std::string_view id;
  if (claude) {
    id = segment_after(path, "/chat/");
  } else if (path.substr(0, 3) == "/c/") {
    id = segment_after(path, "/c/");
  } else if (auto project = segment_after(path, "/g/"); !project.empty()) {
    // Skips "/g/" (3 characters) and the project but keeps the slash after it: for "/g/p1/c/abc"
    // the cut at 5 leaves "/c/abc".
    id = segment_after(path.substr(3 + project.size()), "/c/");  // a conversation inside a project
  }
  if (!plain_id(id)) return std::nullopt;
  return std::string(id);
}

std::string cached_thread_title(std::string_view remote_thread_id) {
  std::size_t end = 0;
  for (int n = 0; n < 12 && end < remote_thread_id.size(); ++n) decode_utf8_at(remote_thread_id, end);
  return "Cached thread " + std::string(remote_thread_id.substr(0, end));
}

Status register_visited_provider_thread(const std::filesystem::path& db_path,
                                        const ProviderHosts& hosts, const std::string& service,
                                        const std::string& url) {
  auto id = visited_conversation_id(hosts, service, url);
  // Comes before the check of db_path, so a page without a conversation succeeds even when no
  // store is open.
  if (!id) return ok_status();
  if (db_path.empty()) return fail("the local store is not open");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto ms = now_ms();
  if (!ms) return fail(ms.error());
  auto thread = upsert_indexed_thread(*db, service, *id, cached_thread_title(*id), *ms, std::nullopt,
                                      /*keep_stored_time=*/true);
  if (!thread) return std::move(thread).take_error();
  // Id and title are read from the returned row, not from the values passed in.
  say("[" + service + "] registered remote-available thread " + thread->remote_thread_id + " (" +
      thread->title + ")");
  return ok_status();
}

}  // namespace orv
