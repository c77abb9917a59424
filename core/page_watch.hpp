#pragma once
// What this process's connections write into a database file while something watches it. Every
// connection opens through a thin file layer ("orvanel-watch") over SQLite's own, which notes the
// byte ranges each write to a watched main database covers and the commit counter (header bytes
// 24..27) each write of the first page carries. The day's copy reads the store a short step at a
// time and copies again only what was written meanwhile, instead of starting over.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace orv {

// The layer's name, registered on first use; connections pass it to sqlite3_open_v2.
const char* page_watch_vfs();

struct WrittenRange {
  std::int64_t offset = 0;
  std::int64_t amount = 0;
};
struct WrittenSince {
  std::vector<WrittenRange> ranges;
  // The commit counter of each write of the first page, in order.
  std::vector<std::uint32_t> counters;
};

// Watches the file at the path (by device and inode) until dropped.
class PageWatch {
 public:
  static PageWatch of(const std::filesystem::path& db_path);
  PageWatch() = default;
  PageWatch(PageWatch&& o) noexcept;
  PageWatch& operator=(PageWatch&&) = delete;
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;
  ~PageWatch();
  bool watching() const { return id_ != 0; }
  // What was written since the last take (or since the watch began), cleared.
  WrittenSince take();

 private:
  std::uint64_t id_ = 0;
};

}  // namespace orv
