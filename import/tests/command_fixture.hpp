#pragma once
// The import command on a real database file with an injected clock: each run records the
// status events it sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/finish.hpp"
#include "import/tests/import_fixture.hpp"

namespace orv::testing {

inline constexpr std::int64_t kNow = 1700000000000;

inline ProviderImportTurnInput with_images(ProviderImportTurnInput t, std::vector<std::string> urls) {
  t.image_urls = std::move(urls);
  return t;
}

inline ProviderImportTurnInput from(std::string source, ProviderImportTurnInput t) {
  t.source = std::move(source);
  return t;
}

// The capture, each turn carrying the source.
inline ImportRequest capture(std::vector<ProviderImportTurnInput> turns, const std::string& source = "json_mapping",
                             const std::string& service = "chatgpt") {
  ImportRequest r;
  r.service = service;
  r.remote_thread_id = "conv-1";
  r.title = "Trip planning";
  for (auto& t : turns) t.source = source;
  r.turns = std::move(turns);
  return r;
}

struct ImportCommand : ImportDb {
  BranchSwitchStore approvals;
  std::vector<ImportStatusPayload> events;
  std::int64_t audit_now = kNow + 5;
  ImportEnv env;

  void SetUp() override {
    ImportDb::SetUp();
    env.database_path = dir / "orvanel.sqlite";
    env.approvals = &approvals;
    env.clock = [this]() -> Result<std::int64_t> { return audit_now; };
    env.emit = [this](const ImportStatusPayload& p) { events.push_back(p); };
  }

  Result<ThreadRecord> run(const ImportRequest& r, std::int64_t now = kNow) {
    return run_provider_import(db, r, now, env);
  }
  // The run's printed lines.
  std::string run_printing(const ImportRequest& r, Result<ThreadRecord>* answer = nullptr) {
    ::testing::internal::CaptureStdout();
    auto a = run(r);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (answer) *answer = std::move(a);
    return out;
  }

  // One text per stored turn of the thread, in time order: `expression` over its columns.
  std::vector<std::string> turn_rows(const std::string& expression, const std::string& thread_id) {
    std::vector<std::string> out;
    auto st = db.prepare("SELECT " + expression + " FROM turns WHERE thread_id = ?1 ORDER BY created_at, id");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind(1, thread_id).ok());
    while (*st->step()) out.push_back(*st->text(0));
    return out;
  }
  // Stored turns of t1 in time order, as "role:text:sync_state".
  std::vector<std::string> turns_of(const std::string& thread_id = "t1") {
    return turn_rows("role || ':' || COALESCE(json_extract(content_raw_json, '$.text'), '') || ':' || sync_state",
                     thread_id);
  }
  std::int64_t audits() { return count("SELECT COUNT(*) FROM sync_audits"); }
};

}  // namespace orv::testing
