// Artifact documents: a stored turn's artifact source, from the artifact origin, with a policy
// of its own; nothing else is answered there.
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "features/artifact_documents.hpp"
#include "features/tests/store_fixture.hpp"

namespace orv {
namespace {

// Three stored turns: one with an artifact, one whose source is NULL and one whose source is
// empty. The first id holds a blank and a slash, so a request has to spell it "turn%20a%2F1".
struct ArtifactDocuments : testing::StoreTest {
  void SetUp() override {
    StoreTest::SetUp();
    add_thread("thread_a", "claude", "r1");
    exec("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, "
         "artifact_type, artifact_source, created_at) VALUES "
         "('turn a/1', 'thread_a', 'assistant', '', '{}', 'html', "
         "'<canvas id=c></canvas><script>document.title=\"drawn\"</script>', 1), "
         "('turn_plain', 'thread_a', 'assistant', '', '{}', NULL, NULL, 2), "
         "('turn_empty', 'thread_a', 'assistant', '', '{}', 'html', '', 3)");
  }
  std::string header(const AssetResponse& r, const std::string& name) {
    for (const auto& [key, value] : r.headers) {
      if (key == name) return value;
    }
    return "<none>";
  }
};

// The part from "?" on must not count towards the id: "turn%20a%2F1?v=63-abc" finds the turn 'turn
// a/1'.
TEST_F(ArtifactDocuments, AStoredArtifactIsItsOwnDocumentUnderItsOwnPolicy) {
  AssetResponse r = serve_artifact_document(db_path, "turn%20a%2F1?v=63-abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<canvas id=c></canvas><script>document.title=\"drawn\"</script>");
  EXPECT_EQ(header(r, "Content-Security-Policy"), kArtifactSecurityPolicy);
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

// "turn%20a/1" would decode to a stored id, yet its raw slash gets it a 404. A refusal is plain
// text and carries no policy header.
TEST_F(ArtifactDocuments, NothingElseIsAnswered) {
  for (const char* path : {"turn_plain", "turn_empty", "turn_missing", "", "index.html",
                           "src/main.js", "turn%20a/1", "..%2Findex.html"}) {
    AssetResponse r = serve_artifact_document(db_path, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.content_type, "text/plain") << path;
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>") << path;
  }
  // Before start-up fixed the database, and for a database that is not there.
  EXPECT_EQ(serve_artifact_document("", "turn%20a%2F1").status, 404);
  EXPECT_EQ(serve_artifact_document(std::filesystem::path(dir.path) / "none.sqlite", "turn%20a%2F1").status, 404);
}

// One handler is asked twice. It is made while the path is empty, and answers 200 once the
// captured variable changes, so a path read once at creation would fail here.
TEST_F(ArtifactDocuments, TheHandlerReadsTheDatabasePathAtEachRequest) {
  std::filesystem::path current;
  AssetHandler handler = make_artifact_handler([&current] { return current; });
  EXPECT_EQ(handler("turn%20a%2F1")->status, 404);
  current = db_path;
  EXPECT_EQ(handler("turn%20a%2F1")->status, 200);
}

}  // namespace
}  // namespace orv
