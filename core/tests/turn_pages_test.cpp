/*
 * Runs the turn queries against a real SQLite file: paging through a thread, shortening very long
 * turns, and finding text in a thread. Each test starts with a fresh schema in a scratch
 * directory, writes rows through the fixture, then calls the store functions with the file's path.
 * Results are mostly checked against a second source: pages against the full listing, shortened
 * turns against the whole turn, counts against a simple loop, and answer text against a Json
 * value's dump. Turn positions are zero-based within one thread, in listing order, so a page row
 * or a match index can be looked up directly in the listing.
 */
#include <gtest/gtest.h>

#include "core/json_answer.hpp"
#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/tests/db_fixture.hpp"
#include "core/turns.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

class TurnPages : public ::testing::Test {
 protected:
  // The schema must exist before turn() or sql() runs, since both insert into tables they don't
  // create.
  void SetUp() override {
    store_ = dir_ / "orvanel.sqlite";
    Db d = db();
    Status s = init_db_on(d);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  // Opens a new connection at each call. In the helpers it is a temporary that ends with the
  // statement, so no connection is kept in the fixture between inserts and the store calls.
  Db db() { return std::move(open_db_at(store_)).value(); }
  void sql(const std::string& text) {
    auto r = db().exec(text.c_str());
    ASSERT_TRUE(r.ok()) << db_error_text(r.error()) << "\n" << text;
  }
  // Rows go in by plain SQL, so a test can store content such as broken JSON or an empty string
  // exactly as given. The ASSERT inside ends only this helper on failure, not the test that called
  // it.
  void turn(const std::string& id, const std::string& thread, std::int64_t at, const std::string& raw,
            const std::string& html = "") {
    auto r = db().run("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, created_at, "
                      "has_images, has_artifacts, sync_state) VALUES (?1, ?2, 'user', ?3, ?4, ?5, 0, 0, 'provider_imported')",
                      id, thread, html, raw, at);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
  }
  std::vector<std::string> ids_of(const std::vector<TurnRecord>& turns) {
    std::vector<std::string> out;
    for (const auto& t : turns) out.push_back(t.id);
    return out;
  }
  ScratchDir dir_;
  fs::path store_;
};

// The leading zero makes text order equal number order, so "t09" sorts before "t10". This holds up
// to 99.
std::string nth(int i) { return "t" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

TEST_F(TurnPages, PagesAreRunsOfTheFullListing) {
  // 25 turns; pairs share a time so the id decides; another thread's turns lie between.
  for (int i = 0; i < 25; ++i) {
    // Integer division pairs the times: t00 and t01 get 1000, t02 and t03 get 1001, and t24 stands
    // alone at 1012.
    turn(nth(i), "a", 1000 + i / 2, R"({"text":"turn )" + std::to_string(i) + R"("})");
    if (i % 5 == 0) turn("z" + std::to_string(i), "b", 1000 + i / 2, R"({"text":"other"})");
  }
  auto full = list_turns_for_thread(store_, "a");
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->size(), 25u);

  struct Case {
    const char* name;
    std::int64_t limit;
    // The three members of the place are, in order, the turn to end before, the turn to start
    // after, and a position to start from. With all of them empty the page is the newest turns: 25
    // turns with a limit of 10 start at 15.
    TurnPagePlace place;
    std::int64_t start;
    // Positions are clamped to the listing: 99 becomes 25 and -5 becomes 0, still with a full two
    // rows. An anchor that isn't in this thread gives an empty page starting at the total, not an
    // error, and a limit of zero does the same.
    std::size_t count;
  } cases[] = {
      {"newest ten", 10, {}, 15, 10},
      {"newest beyond the listing", 40, {}, 0, 25},
      {"ten before the first of those", 10, {nth(15), std::nullopt, std::nullopt}, 5, 10},
      {"before a turn near the top", 10, {nth(3), std::nullopt, std::nullopt}, 0, 3},
      {"before the first turn", 10, {nth(0), std::nullopt, std::nullopt}, 0, 0},
      {"after a turn", 3, {std::nullopt, nth(4), std::nullopt}, 5, 3},
      {"after the last turn", 3, {std::nullopt, nth(24), std::nullopt}, 25, 0},
      {"from the top", 12, {std::nullopt, std::nullopt, 0}, 0, 12},
      {"from a position near the end", 10, {std::nullopt, std::nullopt, 20}, 20, 5},
      {"from past the end", 10, {std::nullopt, std::nullopt, 99}, 25, 0},
      {"from before the start", 2, {std::nullopt, std::nullopt, -5}, 0, 2},
      {"a turn of another thread", 10, {std::string("z5"), std::nullopt, std::nullopt}, 25, 0},
      {"an unknown turn", 10, {std::nullopt, std::string("nope"), std::nullopt}, 25, 0},
      {"no rows asked for", 0, {}, 25, 0},
  };
  for (const auto& c : cases) {
    auto page = list_turn_page_for_thread(store_, "a", c.limit, c.place);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error();
    EXPECT_EQ(page->total, 25) << c.name;
    EXPECT_EQ(page->start, c.start) << c.name;
    ASSERT_EQ(page->turns.size(), c.count) << c.name;
    for (std::size_t k = 0; k < c.count; ++k) {
      // Compares the whole dumped record, so a page row that differs from the listing in any
      // member of its result form fails, not just one with a wrong id.
      EXPECT_EQ(dump_compact(result_form(page->turns[k])), dump_compact(result_form((*full)[c.start + k])))
          << c.name << " row " << k;
    }
  }

  // An empty thread id is answered with an empty page rather than an error.
  auto none = list_turn_page_for_thread(store_, "", 10, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->total, 0);
  EXPECT_EQ(none->start, 0);
  EXPECT_TRUE(none->turns.empty());

  auto form = result_form(*list_turn_page_for_thread(store_, "a", 1, {}));
  EXPECT_EQ(form["total"], 25);
  EXPECT_EQ(form["start"], 24);
  EXPECT_EQ(form["turns"][0]["id"], nth(24));
}

TEST_F(TurnPages, ARowThatCannotBeReadFailsThePageLikeTheListing) {
  turn("ok", "a", 1, R"({"text":"fine"})");
  // The bad row has the later time, so it sorts after "ok" and falls inside the ten-row page.
  sql("INSERT INTO turns (id, thread_id, role, created_at, has_images, has_artifacts) VALUES ('bad', 'a', 'user', 2, NULL, 0)");
  auto listed = list_turns_for_thread(store_, "a");
  auto page = list_turn_page_for_thread(store_, "a", 10, {});
  ASSERT_FALSE(listed.ok());
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), listed.error());
  // A one-row page from the top stops before the bad row, so it succeeds. Rows outside the page
  // must not be able to fail it.
  auto first = list_turn_page_for_thread(store_, "a", 1, {std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ids_of(first->turns), std::vector<std::string>{"ok"});
}

// A very long turn comes as its head and a note of its whole lengths; get_turn brings it as stored.
// Every other turn, one just under the bound among them, comes exactly as stored.
TEST_F(TurnPages, AVeryLongTurnComesAsItsHeadAndWholeOnRequest) {
  std::string lines;
  for (int i = 0; lines.size() < 5000000; ++i) lines += "- item " + std::to_string(i) + " of a long list\n";
  std::string wide;  // beyond ASCII, and beyond the BMP: the cut never splits a character
  // Half the characters take two bytes and half take four, 660,000 bytes in all. Reported lengths
  // count UTF-16 units, where the first kind takes one and the second two: 110,000 + 220,000 =
  // 330,000.
  for (int i = 0; i < 220000; ++i) wide += i % 2 ? "\xc3\xa9" : "\xf0\x9f\x98\x80";
  std::string html = "<p>";
  for (int i = 0; html.size() < 900000; ++i) html += "<b>para " + std::to_string(i) + "</b> &amp; more<br>";
  html += "</p>";
  // The 100 bytes leave room for the JSON around the text. That wrapping takes 46 bytes, so the
  // stored record ends up 54 under the bound.
  const std::string just_under(kLongTurnBytes - 100, 'u');
  auto raw_of = [](const std::string& text) { return dump_compact(Json{{"attemptId", "a1"}, {"streaming", false}, {"text", text}}); };
  turn("l1-lines", "a", 1, raw_of(lines));
  turn("l2-wide", "a", 2, raw_of(wide));
  turn("l3-html", "a", 3, "", html);
  turn("l4-under", "a", 4, raw_of(just_under));
  turn("l5-short", "a", 5, raw_of("short"), "<p>short</p>");
  // Bigger than the wide text, yet expected whole: it isn't valid JSON, so there is no text member
  // to shorten.
  turn("l6-not-json", "a", 6, "{" + std::string(700000, 'x'));

  auto page = list_turn_page_for_thread(store_, "a", 10, {});
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->turns.size(), 6u);

  struct Case {
    const char* id;
    std::optional<std::int64_t> text_length;  // none: the text came whole
    std::optional<std::int64_t> html_length;
  } cases[] = {
      {"l1-lines", static_cast<std::int64_t>(lines.size()), std::nullopt},
      {"l2-wide", 330000, std::nullopt},  // 110,000 surrogate pairs and 110,000 single units
      {"l3-html", std::nullopt, static_cast<std::int64_t>(html.size())},
      {"l4-under", std::nullopt, std::nullopt},
      {"l5-short", std::nullopt, std::nullopt},
      {"l6-not-json", std::nullopt, std::nullopt},
  };
  for (std::size_t k = 0; k < 6; ++k) {
    const auto& c = cases[k];
    const TurnRecord& shown = page->turns[k];
    ASSERT_EQ(shown.id, c.id);
    auto whole = get_turn(store_, c.id);
    ASSERT_TRUE(whole.ok()) << c.id << ": " << whole.error();
    EXPECT_FALSE(whole->cut) << c.id;
    Json form = result_form(shown);
    // Neither length is set, so the turn must match the stored one and carry no cut note at all,
    // not a note with two nulls.
    if (!c.text_length && !c.html_length) {
      EXPECT_EQ(dump_compact(form), dump_compact(result_form(*whole))) << c.id << " comes as stored";
      EXPECT_FALSE(form.contains("content_cut")) << c.id;
      continue;
    }
    ASSERT_TRUE(shown.cut) << c.id;
    EXPECT_LT(dump_compact(form).size(), kLongTurnBytes + 1000) << c.id << ": no longer than a turn sent whole";
    // Both members are present in the note even when only one part was cut; the part that came
    // whole is null.
    EXPECT_EQ(form["content_cut"], (Json{{"text_length", optional_json(c.text_length)}, {"html_length", optional_json(c.html_length)}}))
        << c.id;
    EXPECT_EQ(shown.created_at, whole->created_at);
    if (c.text_length) {
      Json head = Json::parse(*shown.content_raw_json);
      Json stored = Json::parse(*whole->content_raw_json);
      std::string text = head["text"];
      std::string full = stored["text"];
      EXPECT_EQ(full.compare(0, text.size(), text), 0) << c.id << ": the head is the text's beginning";
      EXPECT_LT(text.size(), 700000u) << c.id;
      EXPECT_TRUE(Json(text).dump().size() > 0) << c.id << ": whole characters only";
      // With the text removed from both sides, what remains must be equal. This catches a head
      // that was built anew and lost attemptId or streaming.
      head.erase("text");
      stored.erase("text");
      EXPECT_EQ(head, stored) << c.id << ": the record's other members come whole";
    }
    if (c.html_length) {
      const std::string& cut = *shown.content_rendered_html;
      EXPECT_LE(cut.size(), kTurnHeadHtmlBytes);
      // The cut moves back from the byte limit to a tag's start, so the size varies. The lower
      // bound catches a cut that moves back much too far.
      EXPECT_GT(cut.size(), kTurnHeadHtmlBytes / 2);
      EXPECT_EQ(html.compare(0, cut.size(), cut), 0);
      EXPECT_EQ(html[cut.size()], '<') << "cut at a tag's start";
    }
  }
  // The whole turn is exactly what was stored.
  auto whole = get_turn(store_, "l1-lines");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole->content_raw_json, raw_of(lines));

  auto missing = get_turn(store_, "no-such-turn");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kTurnNotFound);
  EXPECT_FALSE(get_turn(store_, " ").ok());
}

TEST(TurnSearchFilterKey, LongestAsciiStretchWithoutIOrK) {
  struct Case {
    const char* query;
    const char* key;
  } cases[] = {
      {"Hello World", "hello world"},
      {"  Padded  ", "padded"},
      {"Kelvin", "elv"},
      {"ISTANBUL", "stanbul"},
      {"Привет мир", " "},
      {"Привет", ""},
      {"école Normale", "cole normale"},
      {"ik", ""},
      {"100% _done_", "100% _done_"},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_search_filter_key(c.query), c.key) << c.query;
}

// The answer as a Json value would dump it: what the written text must be.
Json reference_form(const TurnCandidates& found) {
  Json matches = Json::array();
  for (const auto& match : found.matches) {
    Json m = Json::object();
    m["index"] = match.index;
    // A counted match carries its id beside the count. A match sent whole has no id of its own
    // here, because the turn holds it.
    if (match.count) {
      m["id"] = match.id;
      m["count"] = *match.count;
    } else if (match.turn) {
      m["turn"] = result_form(*match.turn);
    }
    matches.push_back(std::move(m));
  }
  Json j = Json::object();
  j["total"] = found.total;
  j["matches"] = std::move(matches);
  return j;
}

// Each match as "index id count" when the store counted it, or "index id turn" when it came whole
// for the page's own rule.
std::vector<std::string> described(const TurnCandidates& found) {
  std::vector<std::string> out;
  for (const auto& m : found.matches) {
    // The count is tested first, so a match with both would show as counted. A match with neither
    // prints "?", which no expected list contains.
    out.push_back(std::to_string(m.index) + " " + m.id + " " +
                  (m.count ? std::to_string(*m.count) : m.turn ? "turn " + m.turn->id : std::string("?")));
  }
  return out;
}

// A thread whose every turn the store can read takes the pass that reads each turn's JSON once: a
// text that only looks like an object is still counted, a member that is one is not.
TEST_F(TurnPages, FindReadingEachTurnOnceStillTellsATextFromAnObject) {
  turn("braces", "c", 1, R"({"text":"{world} in braces"})");
  turn("array", "c", 2, R"({"text":["world"]})", "<p>x</p>");
  // Missing from the expected matches: its text isn't a string and its HTML is empty, so there is
  // nothing to search. The array turn differs only in having HTML, and that is enough to send it
  // whole.
  turn("object", "c", 3, R"({"text":{"w":"world"}})", "");
  turn("empty", "c", 4, "", "<p>world</p>");
  turn("plain", "c", 5, R"({"text":"a World, a world"})");
  auto found = find_turns_in_thread(store_, "c", "world");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->total, 5);
  EXPECT_EQ(described(*found), (std::vector<std::string>{"0 braces 1", "1 array turn array", "3 empty turn empty",
                                                         "4 plain 2"}));
}

TEST_F(TurnPages, FindCountsWhatThePageWouldAndSendsTheRestWhole) {
  turn("plain", "a", 1, R"({"text":"Hello World, world"})");
  turn("miss", "a", 2, R"({"text":"nothing here"})");
  turn("dotted", "a", 3, R"({"text":"İSTANBUL trip"})");
  // The literal is split after \xaa because a hex escape takes in every hex digit that follows,
  // and the E of ELVIN is one.
  turn("kelvin", "a", 4, "{\"text\":\"\xe2\x84\xaa" "ELVIN scale\"}");
  turn("html", "a", 5, R"({"text":"  \u00a0 "})", "<p>Wor<b>ld</b> &amp; more</p>");
  turn("blank", "a", 6, R"({"text":"\u3000"})");
  turn("broken", "a", 7, "not json");
  turn("number", "a", 8, R"({"text":5})", "");
  turn("object", "a", 9, R"({"text":{"nested":"world"}})", "<p>x</p>");
  turn("cyrillic", "a", 10, R"({"text":"Привет, World"})");
  turn("runs", "a", 11, R"({"text":"aaaa AAA"})");
  turn("elsewhere", "b", 12, R"({"text":"world"})");

  struct Case {
    const char* query;
    // A turn whose raw content isn't JSON, or which has no usable text but does have HTML, goes
    // out whole for each query, even when the query isn't in it: "object" has only "<p>x</p>".
    // "blank" and "number" have neither text nor HTML and never appear.
    std::vector<std::string> matches;
  } cases[] = {
      {"WORLD", {"0 plain 2", "4 html turn html", "6 broken turn broken", "8 object turn object", "9 cyrillic 1"}},
      // "İ" lower-cases to "i" and a combining dot, which splits "istanbul".
      {"  istanbul ", {"4 html turn html", "6 broken turn broken", "8 object turn object"}},
      {"İSTANBUL", {"2 dotted turn dotted", "4 html turn html", "6 broken turn broken", "8 object turn object"}},
      {"kelvin", {"3 kelvin 1", "4 html turn html", "6 broken turn broken", "8 object turn object"}},
      {"aa", {"4 html turn html", "6 broken turn broken", "8 object turn object", "10 runs 3"}},
      {"привет",
       {"0 plain turn plain", "1 miss turn miss", "2 dotted turn dotted", "3 kelvin turn kelvin", "4 html turn html",
        "6 broken turn broken", "8 object turn object", "9 cyrillic turn cyrillic", "10 runs turn runs"}},
  };
  auto full = list_turns_for_thread(store_, "a");
  ASSERT_TRUE(full.ok());
  for (const auto& c : cases) {
    auto found = find_turns_in_thread(store_, "a", c.query);
    ASSERT_TRUE(found.ok()) << c.query << ": " << found.error();
    EXPECT_EQ(found->total, 11) << c.query;
    EXPECT_EQ(described(*found), c.matches) << c.query;
    // The index must point at the same turn in the full listing, counting the turns that didn't
    // match.
    for (const auto& m : found->matches) EXPECT_EQ((*full)[m.index].id, m.id) << c.query;
  }
  auto form = answer_value(answer_form(*find_turns_in_thread(store_, "a", "hello")));
  EXPECT_EQ(form["total"], 11);
  EXPECT_EQ(form["matches"][0], Json({{"index", 0}, {"id", "plain"}, {"count", 1}}));
  EXPECT_EQ(form["matches"][1]["index"], 4);
  EXPECT_EQ(form["matches"][1]["turn"]["id"], "html");
}

// The counting goes sixteen places at a time: a match at every place of a text, across every
// block's edge and at the very end, in either case, with overlapping runs, counts as a plain
// count of the lowered text does.
TEST_F(TurnPages, FindCountsEveryMatchWhereverItStands) {
  // The yardstick lowers ASCII letters only and moves on by the needle's whole length after each
  // hit, so overlapping runs count once.
  auto plain_count = [](std::string text, const std::string& needle) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
  };
  struct Case {
    std::string text;
    std::string needle;
  };
  std::vector<Case> cases;
  for (const std::string needle : {"x", "ab", "abc", "which", "a much longer needle here"}) {
    // Offsets 0 to 39 pass two block edges, at 16 and 32. The first text ends exactly with the
    // needle. The second holds it twice, first in capitals, with a gap of 0 to 6 dashes, so the
    // two hits fall at changing distances.
    for (std::size_t at = 0; at < 40; ++at) {
      std::string upper = needle;
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      cases.push_back({std::string(at, '.') + needle, needle});
      cases.push_back({std::string(at, 'z') + upper + std::string(at % 7, '-') + needle + "~", needle});
    }
  }
  cases.push_back({std::string(70, 'a'), "aa"});
  // 33 capitals give 11 matches and 31 small letters give 10, so 21. The b must stop a match from
  // joining the two runs.
  cases.push_back({std::string(33, 'A') + "b" + std::string(31, 'a'), "aaa"});
  cases.push_back({"abab" + std::string(20, ' ') + "abababababababababab", "abab"});
  // The first hit starts at place 15 and runs over the edge at 16. The second starts at 15 + 5 +
  // 12 = 32, right on an edge.
  cases.push_back({std::string(15, ' ') + "WhIcH" + std::string(12, ' ') + "wHICH", "which"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own thread, so a find sees one turn and returns at most one match.
    const std::string thread = "t" + std::to_string(i);
    turn("turn" + std::to_string(i), thread, 1, dump_compact(Json{{"text", cases[i].text}}));
    auto found = find_turns_in_thread(store_, thread, cases[i].needle);
    ASSERT_TRUE(found.ok()) << found.error();
    const int expected = plain_count(cases[i].text, cases[i].needle);
    ASSERT_EQ(found->matches.size(), expected ? 1u : 0u) << cases[i].text;
    if (expected) EXPECT_EQ(found->matches[0].count, expected) << cases[i].text << " / " << cases[i].needle;
  }
}

// The page gets the find's answer as text written straight from the matches: the same text a
// Json value of it dumps, ids that need escaping and whole turns included.
TEST_F(TurnPages, FindsAnswerTextIsWhatAJsonValueOfItDumps) {
  turn("plain \"quoted\"", "a", 1, R"({"text":"Hello World, world"})");
  turn("ünï\tcode", "a", 2, R"({"text":"world"})");
  turn("broken", "a", 3, "not json", "<p>world</p>");
  turn("html", "a", 4, R"({"text":"  "})", "<p>world</p>");
  // The id holds a byte that isn't valid UTF-8. The written text must treat it just as the Json
  // dump does.
  turn("bad \xff byte", "a", 5, R"({"text":"WORLD"})");
  // The queries cover different mixes: "world" gives counted and whole matches, "nothing" only
  // whole ones, and the Cyrillic query sends each turn whole, including those with awkward ids.
  for (const char* query : {"world", "nothing", "привет"}) {
    auto found = find_turns_in_thread(store_, "a", query);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(answer_text(answer_form(*found)), dump_compact(reference_form(*found))) << query;
  }
  // With no matches the answer must still hold an empty array and a total of zero.
  EXPECT_EQ(answer_text(answer_form(TurnCandidates{})), dump_compact(reference_form(TurnCandidates{})));
}

TEST_F(TurnPages, AFindThatIsDroppedStopsWithItsText) {
  for (int i = 0; i < 50; ++i) turn("t" + std::to_string(i), "a", i, R"({"text":"a needle"})");
  int asked = 0;
  // The callback answers false once and true from then on, so the find must ask at least twice
  // while going through 50 turns. A dropped find gives an error rather than the matches gathered
  // so far.
  auto found = find_turns_in_thread(store_, "a", "needle", [&asked] { return ++asked > 1; });
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), kFindDropped);
  EXPECT_EQ(find_turns_in_thread(store_, "a", "needle", [] { return false; })->matches.size(), 50u);
}

}  // namespace
