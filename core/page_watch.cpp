/*
 * Puts a file layer in front of SQLite's default one, so that writes to a main database are
 * recorded while someone watches it. x_open places a small head before the real file and remembers
 * device and inode; later calls pass through that head, and x_write also reports successful writes
 * to note_write. A PageWatch holds only an id into one shared list, guarded by a mutex, where
 * notes gather until take collects them. Connections not opened under the name from page_watch_vfs
 * go unseen.
 */
#include "core/page_watch.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace orv {

namespace {

struct Watch {
  std::uint64_t id = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  WrittenSince since;
};

struct Watches {
  std::mutex mu;
  std::vector<Watch> all;
  std::uint64_t next_id = 1;
};

Watches& watches() {
  static Watches w;
  return w;
}

// Read on every write: no lock taken while nothing is watched.
std::atomic<int> g_watching{0};

// The file SQLite is handed: ours in front, the real one after it.
struct WatchedFile {
  // Must stay first: SQLite holds a pointer to this member, and real_of casts it back to the whole
  // struct.
  sqlite3_file base;
  sqlite3_file* real;
  dev_t dev;
  ino_t ino;
  bool known;
};

// Rounded up to a multiple of 16 so the real file behind the head stays aligned: a 40-byte head
// takes (40 + 15) / 16 * 16 = 48 bytes.
constexpr int kHeadSize = static_cast<int>((sizeof(WatchedFile) + 15) / 16 * 16);

sqlite3_vfs g_vfs;
sqlite3_vfs* g_real = nullptr;

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f)->real; }

void note_write(const WatchedFile& w, const void* buf, int amount, sqlite3_int64 offset) {
  if (!w.known) return;
  std::lock_guard lock(watches().mu);
  for (auto& watch : watches().all) {
    if (watch.dev != w.dev || watch.ino != w.ino) continue;
    watch.since.ranges.push_back(WrittenRange{offset, amount});
    // Bytes 24 to 27 are read below, so a first-page write shorter than 28 bytes adds its range
    // but no counter. They are big-endian: 0, 0, 1, 2 gives 258.
    if (offset == 0 && amount >= 28) {
      const auto* b = static_cast<const unsigned char*>(buf);
      watch.since.counters.push_back((std::uint32_t(b[24]) << 24) | (std::uint32_t(b[25]) << 16) |
                                     (std::uint32_t(b[26]) << 8) | std::uint32_t(b[27]));
    }
  }
}

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  int rc = real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
  // Noted only after the real write, so a take cannot clear the range while the file still holds
  // the old bytes.
  if (rc == SQLITE_OK && g_watching.load(std::memory_order_acquire) > 0) {
    note_write(*reinterpret_cast<WatchedFile*>(f), buf, amount, offset);
  }
  return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  auto* m = real_of(f)->pMethods;
  // The shared-memory members exist only from version 2 of the method table, so an older real
  // layer must not be asked for them, though kMethods announces version 3.
  return m->iVersion >= 2 ? m->xShmMap(real_of(f), region, size, extend, out) : SQLITE_IOERR;
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  auto* m = real_of(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmLock(real_of(f), offset, n, flags) : SQLITE_IOERR;
}
void x_shm_barrier(sqlite3_file* f) {
  auto* m = real_of(f)->pMethods;
  if (m->iVersion >= 2) m->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int remove) {
  auto* m = real_of(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmUnmap(real_of(f), remove) : SQLITE_OK;
}
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  auto* m = real_of(f)->pMethods;
  if (m->iVersion >= 3) return m->xFetch(real_of(f), offset, amount, out);
  *out = nullptr;
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  auto* m = real_of(f)->pMethods;
  return m->iVersion >= 3 ? m->xUnfetch(real_of(f), offset, p) : SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    3,           x_close,     x_read,     x_write,         x_truncate,       x_sync,
    x_file_size, x_lock,      x_unlock,   x_check_reserved_lock, x_file_control, x_sector_size,
    x_device_characteristics, x_shm_map,  x_shm_lock,      x_shm_barrier,    x_shm_unmap,
    x_fetch,     x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // Journals and temporary files are the real layer's alone: they take the whole space.
  if (!(flags & SQLITE_OPEN_MAIN_DB)) return g_real->xOpen(g_real, name, file, flags, out_flags);
  auto* w = reinterpret_cast<WatchedFile*>(file);
  std::memset(w, 0, sizeof *w);
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeadSize);
  int rc = g_real->xOpen(g_real, name, w->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    file->pMethods = nullptr;
    return rc;
  }
  struct stat st{};
  // Asked after the open, so a database just created already has its inode. Without a name or a
  // stat result, known stays false and writes pass unrecorded.
  if (name && ::stat(name, &st) == 0) {
    w->known = true;
    w->dev = st.st_dev;
    w->ino = st.st_ino;
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

}  // namespace

const char* page_watch_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    // Starts as a copy, so everything but opening keeps the real layer's functions. It is
    // registered as non-default, so only connections naming it are affected.
    g_vfs = *g_real;
    g_vfs.pNext = nullptr;
    g_vfs.zName = "orvanel-watch";
    g_vfs.szOsFile = kHeadSize + g_real->szOsFile;
    g_vfs.xOpen = x_open;
    (void)sqlite3_vfs_register(&g_vfs, 0);
  });
  return g_vfs.zName;
}

PageWatch PageWatch::of(const std::filesystem::path& db_path) {
  PageWatch out;
  struct stat st{};
  // Ids start at 1 and 0 means no watch, so a path that cannot be examined gives an object whose
  // take is empty.
  if (::stat(db_path.c_str(), &st) != 0) return out;
  auto& w = watches();
  std::lock_guard lock(w.mu);
  Watch watch;
  watch.id = w.next_id++;
  watch.dev = st.st_dev;
  watch.ino = st.st_ino;
  w.all.push_back(std::move(watch));
  out.id_ = w.all.back().id;
  g_watching.fetch_add(1, std::memory_order_release);
  return out;
}

// The source gives up its id, or its destructor would end the watch the new object now owns.
PageWatch::PageWatch(PageWatch&& o) noexcept : id_(o.id_) { o.id_ = 0; }

PageWatch::~PageWatch() {
  if (id_ == 0) return;
  auto& w = watches();
  std::lock_guard lock(w.mu);
  for (auto it = w.all.begin(); it != w.all.end(); ++it) {
    if (it->id != id_) continue;
    w.all.erase(it);
    g_watching.fetch_sub(1, std::memory_order_release);
    break;
  }
}

WrittenSince PageWatch::take() {
  WrittenSince out;
  auto& w = watches();
  std::lock_guard lock(w.mu);
  for (auto& watch : w.all) {
    // Swapping hands over the notes and leaves empty lists under one lock, so a noted write is
    // returned by a single take of this watch.
    if (watch.id == id_) std::swap(out, watch.since);
  }
  return out;
}

}  // namespace orv
