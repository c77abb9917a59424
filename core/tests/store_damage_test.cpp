#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/db_file.hpp"
#include "core/schema.hpp"
#include "core/search_index.hpp"
#include "core/store_damage.hpp"
#include "core/store_file.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// A store whose turns fill pages of their own, the turns' root page then overwritten: the header
// and the schema read as sound, the threads list, and anything that reads the turns meets
// "malformed".
void store_with_torn_turns(const fs::path& db) {
  {
    auto h = open_db_at(db);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(init_db_on(*h).ok());
    ASSERT_TRUE(h->exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                        "VALUES ('t1', 'chatgpt', 'r1', 'Kept', 1)").ok());
    ASSERT_TRUE(h->exec("BEGIN").ok());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(h->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, 't1', 'user', ?2, ?3)",
                         "u" + std::to_string(i), std::string(1500, static_cast<char>('a' + i % 26)), i)
                      .ok());
    }
    ASSERT_TRUE(h->exec("COMMIT").ok());
  }
  std::int64_t root = 0, page_size = 0;
  {
    auto h = open_db_read_only_at(db);
    ASSERT_TRUE(h.ok());
    auto st = h->prepare("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name = 'turns'");
    ASSERT_TRUE(st.ok() && *st->step());
    root = *st->int64(0);
    page_size = *st->int64(1);
  }
  std::string bytes = read_bytes(db);
  for (std::int64_t i = (root - 1) * page_size; i < root * page_size; ++i) bytes[static_cast<std::size_t>(i)] = '\xA5';
  write_bytes(db, bytes);
}

struct Heard {
  std::mutex mu;
  std::vector<std::string> files;
};

}  // namespace

// Whichever connection meets the damage first (a command's write, a listing's read, the search
// index's build), it goes one road: the listener hears of the file once, the clean end's note is
// dropped, every later write is refused with the sentence, and the full check of every page
// that follows says the store is damaged and what to do.
TEST(StoreDamage, EveryConnectionsFirstMalformedGoesOneRoad) {
  struct Case {
    const char* what;
    std::function<std::string(const fs::path&)> meet;  // the text it answers
  };
  const Case cases[] = {
      {"a command's write",
       [](const fs::path& db) {
         auto h = open_store(db);
         if (!h) return db_error_text(h.error());
         auto w = h->exec("UPDATE turns SET content_raw_json = 'changed' WHERE thread_id = 't1'");
         return w ? std::string("written") : db_error_text(w.error());
       }},
      {"a listing's read",
       [](const fs::path& db) {
         auto h = ReadStore(db).open();
         if (!h) return db_error_text(h.error());
         auto r = h->exec("SELECT id, content_raw_json FROM turns WHERE thread_id = 't1' ORDER BY created_at");
         return r ? std::string("read") : db_error_text(r.error());
       }},
      {"the search index's build",
       [](const fs::path& db) {
         auto kept = keep_search_index(db, [](const SearchIndexProgress&) {}, [](const std::string&) {});
         return kept ? std::string("built") : kDamagedStoreText;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path db = dir / "orvanel.sqlite";
    store_with_torn_turns(db);
    note_store_closed(db);
    ASSERT_TRUE(fs::exists(db.string() + ".closed"));
    auto heard = std::make_shared<Heard>();
    on_store_damage_met([heard](const std::string& file) {
      std::lock_guard lock(heard->mu);
      heard->files.push_back(file);
    });
    watch_store_damage(db);

    EXPECT_EQ(c.meet(db), kDamagedStoreText);
    EXPECT_TRUE(store_damage_met(db));
    EXPECT_FALSE(fs::exists(db.string() + ".closed"));
    // Met again, by another road: still heard once.
    (void)cases[0].meet(db);
    (void)cases[1].meet(db);
    {
      std::lock_guard lock(heard->mu);
      ASSERT_EQ(heard->files.size(), 1u);
      EXPECT_EQ(fs::path(heard->files[0]).filename(), db.filename());
    }
    auto refused = open_db_at(db);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(db_error_text(refused.error()), kDamagedStoreText);
    const std::string found = check_after_damage_text(db);
    EXPECT_EQ(found.rfind("The local database is damaged: a full check of every page found it so (SQLite: ", 0), 0u)
        << found;
    EXPECT_NE(found.find("Quit Orvanel and start it again"), std::string::npos) << found;
    on_store_damage_met(nullptr);
  }
}

// A read that met damage once and a store every page of which then reads: the user hears that
// the check found it sound, and that nothing more is written this run all the same.
TEST(StoreDamage, TheFullCheckSaysSoWhenEveryPageReads) {
  ScratchDir dir;
  const fs::path db = dir / "orvanel.sqlite";
  make_db(db, "sound", 50);
  const std::string found = check_after_damage_text(db);
  EXPECT_NE(found.find("a full check of every page then found it sound"), std::string::npos) << found;
  bool asked = false;
  EXPECT_EQ(check_after_damage_text(db, [&] { return asked = true; }), "");
}
