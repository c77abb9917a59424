// Every command a provider page may call, from both provider windows, naming both services:
// a page acts on its own provider's threads, sends and windows, and a call about the other
// provider is refused and changes nothing. The commands come from the command table itself, so
// a command added for page scripts is tested here (and fails here until it has a case).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "app/bodies.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/provider_scope.hpp"
#include "core/local_store.hpp"
#include "core/sqlite.hpp"
#include "core/testing/scratch_dir.hpp"
#include "platform/fake_platform.hpp"

namespace orv {
namespace {

// The origin given with each call made as the workspace page; calls from a provider window give
// that window's page instead.
const char* kAppUrl = "orvanel://app/index.html?workspace=local-first";

// What one service has in the store: a thread with a conversation and a send in flight.
struct Own {
  // `remote` is also the last part of `page`, so the two must change together. `page` serves both
  // as the URL the window shows and as the origin of the calls made from it.
  std::string service, thread, remote, attempt, page;
};
// The two sets share no id, so a call that reaches the wrong service's rows shows as a difference
// in the listings.
const Own kGpt{"chatgpt", "t-gpt", "conv-gpt", "att-gpt", "https://chatgpt.com/c/conv-gpt"};
const Own kCl{"claude", "t-cl", "conv-cl", "att-cl", "https://claude.ai/chat/conv-cl"};

// Whatever is not "claude" falls to kGpt, so callers pass one of the two service names. The
// reference is to a constant of this namespace and stays good for the whole run.
const Own& of(const std::string& service) { return service == "claude" ? kCl : kGpt; }
std::string label_of(const std::string& service) { return service == "claude" ? kClaudeLabel : kChatgptLabel; }

// The arguments of each command as a page of `s`'s service would send them about `s`.
using ArgsFor = std::function<Json(const Own& s)>;
// Keyed by the command's name and built once, at first use. One entry serves both directions of a
// test: the case of provider_bridge_failed given kCl yields t-cl, claude and att-cl, which is the
// foreign call when the ChatGPT window makes it and the own call when the Claude window does. The
// ids must match what seed() stores, or an own call would name something that is not there.
const std::map<std::string, ArgsFor>& cases() {
  static const std::map<std::string, ArgsFor> table = {
      {"debug_log", [](const Own& s) { return Json{{"message", "page line " + s.service}}; }},
      {"report_provider_auth_surface", [](const Own& s) { return Json{{"service", s.service}, {"visible", true}}; }},
      {"send_message_via_provider",
       [](const Own& s) {
         return Json{{"threadId", s.thread}, {"service", s.service}, {"message", "hi"}, {"attemptId", s.attempt}};
       }},
      {"take_bridge_attachments", [](const Own& s) { return Json{{"attemptId", s.attempt}}; }},
      {"note_provider_send_click",
       [](const Own& s) { return Json{{"threadId", s.thread}, {"service", s.service}, {"attemptId", s.attempt}}; }},
      {"provider_bridge_status",
       [](const Own& s) {
         return Json{{"threadId", s.thread}, {"service", s.service}, {"attemptId", s.attempt}, {"status", "accepted"}};
       }},
      {"provider_bridge_failed",
       [](const Own& s) {
         return Json{{"threadId", s.thread}, {"service", s.service}, {"attemptId", s.attempt}, {"message", "x"}};
       }},
      {"stream_provider_bridge_turn",
       [](const Own& s) {
         return Json{{"threadId", s.thread}, {"service", s.service}, {"attemptId", s.attempt},
                     {"assistantText", "part"}};
       }},
      {"finish_provider_bridge_turn",
       [](const Own& s) {
         return Json{{"threadId", s.thread}, {"service", s.service}, {"attemptId", s.attempt},
                     {"assistantText", "whole reply"}};
       }},
      {"report_edit_status",
       [](const Own& s) { return Json{{"threadId", s.thread}, {"ok", true}, {"message", "edited"}}; }},
      {"report_edit_regenerated", [](const Own& s) { return Json{{"threadId", s.thread}}; }},
      {"finish_provider_thread_index",
       [](const Own& s) {
         // The first entry gives the seeded conversation another title than its 'Mine'; the
         // second, new-claude for example, is not among the rows seed() writes. One listing so
         // covers a thread already stored and one that is not.
         return Json{{"service", s.service},
                     {"threads", Json::array({Json{{"remoteThreadId", s.remote}, {"title", "Renamed"}},
                                              Json{{"remoteThreadId", "new-" + s.service}, {"title", "New"}}})}};
       }},
      {"provider_index_failed", [](const Own& s) { return Json{{"service", s.service}, {"message", "x"}}; }},
      {"import_provider_thread", [](const Own& s) { return Json{{"service", s.service}, {"remoteThreadId", s.remote}}; }},
      {"finish_provider_thread_import",
       [](const Own& s) {
         // A whole exchange, where seed() stores the user's turn alone.
         return Json{{"service", s.service},
                     {"remoteThreadId", s.remote},
                     {"title", "Imported"},
                     {"turns", Json::array({Json{{"role", "user"}, {"plainText", "q"}},
                                            Json{{"role", "assistant"}, {"plainText", "a"}}})}};
       }},
      {"provider_import_failed",
       [](const Own& s) { return Json{{"service", s.service}, {"remoteThreadId", s.remote}, {"message", "x"}}; }},
      {"store_conversation_check_result", [](const Own&) { return Json{{"token", "conv_check_1"}, {"exists", false}}; }},
      {"set_workspace_id", [](const Own& s) { return Json{{"threadId", s.thread}, {"workspaceId", "ws-1"}}; }},
      {"set_workspace_name", [](const Own& s) { return Json{{"threadId", s.thread}, {"workspaceName", "Rome"}}; }},
      {"set_workspace_origin", [](const Own& s) { return Json{{"threadId", s.thread}, {"origin", "created"}}; }},
      {"workspace_assignment_done",
       [](const Own& s) { return Json{{"threadId", s.thread}, {"workspaceId", "ws-2"}, {"success", true}}; }},
      {"attach_provider_artifacts",
       [](const Own& s) {
         return Json{{"service", s.service},
                     {"remoteThreadId", s.remote},
                     {"artifacts", Json::array({Json{{"textPrefix", "a"}, {"source", "<svg/>"}}})}};
       }},
      {"store_sandbox_download_result", [](const Own&) { return Json{{"token", "sbx_1"}, {"result", Json{{"handed", true}}}}; }},
  };
  return table;
}

// Runs the program's own start-up and command bodies on a fake platform over a scratch data
// folder, so a call takes the path of a page's: platform, route_page_call, dispatcher, body. A
// test calls seed() for a known state, takes listings(), sends one command with call(), and takes
// listings() again; equal texts mean that the command changed nothing.
class ProviderScope : public ::testing::Test {
 protected:
  // The index upkeep reports to this platform and reads this folder: it ends first.
  void TearDown() override { stop_search_index_upkeep(); }
  // The order counts: the folders are set before start-up uses them, the dispatcher is built on an
  // app that is already set up, and the call handler comes last because it reaches through
  // `dispatcher`.
  void SetUp() override {
    platform.data_dir = scratch.file("data");
    platform.downloads = scratch.file("Downloads");
    std::stringstream quiet;
    // What start-up prints goes to a local stream. The old buffer must be back before `quiet` is
    // destroyed, or std::cout would keep a pointer to a dead buffer; it is put back ahead of the
    // ASSERT because a failed one returns from SetUp at once.
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    Status setup = app_setup_in(app, states, scratch.file("data"));
    std::cout.rdbuf(old);
    ASSERT_TRUE(setup.ok()) << setup.error();
    // The bodies are made from the fixture's own `states`, the object in which tests set flags and
    // tokens and read them back.
    dispatcher = std::make_unique<Dispatcher>(app, all_bodies(states));
    platform.set_call_handler([this](PageCall call) { route_page_call(*dispatcher, std::move(call), {}); });
    platform.drain();
  }

  // Each service's thread, its provider conversation, a user turn and a send in flight; the
  // provider windows on their conversations; an answer awaited in each token store.
  void seed() {
    // A connection local to seed(), on the same file the commands use. A failed ASSERT in here
    // returns from seed() alone: the test that called it is marked as failed but goes on.
    auto db = open_store(app.database_path);
    ASSERT_TRUE(db.ok());
    // Thread, then turn, then send attempt, since each row names the one before it: turn-chatgpt
    // belongs to t-gpt, and att-gpt names both.
    for (const Own* s : {&kGpt, &kCl}) {
      // The fixed ids make seeding repeatable: REPLACE drops the row an earlier seed left and
      // writes it anew, so a title changed by a command is 'Mine' again and columns not named here
      // return to their defaults.
      ASSERT_TRUE(db->run("INSERT OR REPLACE INTO threads (id, service, remote_thread_id, title, last_updated, "
                          "origin_kind) VALUES (?1, ?2, ?3, 'Mine', 1, 'imported')",
                          s->thread, s->service, s->remote)
                      .ok());
      ASSERT_TRUE(db->run("INSERT OR REPLACE INTO turns (id, thread_id, role, content_rendered_html, "
                          "content_raw_json, created_at, sync_state) VALUES (?1, ?2, 'user', '<p>q</p>', "
                          "'{\"plainText\":\"q\"}', 2, 'provider_pending')",
                          "turn-" + s->service, s->thread)
                      .ok());
      // The status 'sending' is what makes this a send in flight; a second seed puts back an
      // attempt that a finish or a failure has ended.
      ASSERT_TRUE(db->run("INSERT OR REPLACE INTO send_attempts (id, thread_id, service, remote_thread_id, "
                          "local_user_turn_id, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                          "'sending', 2, 2)",
                          s->attempt, s->thread, s->service, s->remote, "turn-" + s->service)
                      .ok());
      // The URL is written straight into the fake's window, so this adds nothing to its list of
      // navigations. The windows exist by now because start-up built them.
      platform.window(label_of(s->service))->url = s->page;
    }
    // An entry without a value is a token whose answer is still awaited. conv_check_1 is the token
    // that cases() sends, and writing it again sets it back to waiting after an earlier call has
    // answered it.
    std::lock_guard a(states.imports.conversation_checks.mu);
    states.imports.conversation_checks.results["conv_check_1"] = std::nullopt;
    // Taken while the first lock is still held. listings() holds these two one at a time, so there
    // is no opposite order to deadlock with.
    std::lock_guard b(states.features.sandbox_downloads.mu);
    states.features.sandbox_downloads.results["sbx_1"] = std::nullopt;
  }

  // `window` is where the call comes from and `origin` the page it is made by. They are separate
  // so that a test can show a sign-in page in a provider window. The answer is filled in later, so
  // its fields are read only after wait_for.
  std::shared_ptr<FakePlatform::Answer> call(const std::string& window, const std::string& origin,
                                             const std::string& command, Json args) {
    std::stringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    auto answer = platform.call(window, command, std::move(args), true, origin);
    EXPECT_TRUE(platform.wait_for(answer, 20000)) << command;
    // Drained while std::cout is still redirected, so output from work run here is swallowed with
    // the call's own.
    platform.drain();
    std::cout.rdbuf(old);
    return answer;
  }

  // Everything a call could change, as the workspace lists it and as the store and windows hold it.
  std::string listings() {
    // Tests compare the returned texts, so nothing that differs from one reading to the next, such
    // as the time, may be added here. Threads and turns are asked for through the workspace's
    // commands; the rest is read directly from the store, the windows and the in-memory states.
    Json all = Json::object();
    all["threads"] = call(kWorkspaceLabel, kAppUrl, "list_cached_threads", Json::object())->value;
    for (const Own* s : {&kGpt, &kCl}) {
      all["turns " + s->service] = call(kWorkspaceLabel, kAppUrl, "list_turns_for_thread",
                                        Json{{"threadId", s->thread}})->value;
    }
    // Opened anew for each listing, so it reads what the commands have written by then. If it does
    // not open, the rows below are left out of the text.
    auto db = open_store(app.database_path);
    if (db) {
      // Send attempts and artifacts are kept row by row, because a call may alter one in place.
      // For turns a count is enough here: the content of the two seeded threads is already in the
      // listing above, and the count shows a turn added to some other thread.
      for (const char* sql : {"SELECT id, service, status, last_error, local_assistant_turn_id FROM send_attempts",
                              "SELECT thread_id, artifact_source FROM artifact_archive",
                              "SELECT COUNT(*) FROM sync_audits", "SELECT COUNT(*) FROM turns"}) {
        auto st = db->prepare(sql);
        // A statement that cannot be prepared leaves no key in the listing, and the others are
        // still read.
        if (!st) continue;
        Json rows = Json::array();
        while (true) {
          auto more = st->step();
          // A failed step ends the rows just as the last row does.
          if (!more || !*more) break;
          Json row = Json::array();
          // The loop serves queries of different shapes, so it finds the column's type by trying.
          // A successful text reading is kept, a NULL included; the integer reading counts only
          // when the text one fails, and null stands for a column that gives neither.
          for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) {
            auto t = st->opt_text(i);
            auto n = st->opt_int64(i);
            row.push_back(t ? optional_json(*t) : n ? optional_json(*n) : Json(nullptr));
          }
          rows.push_back(row);
        }
        all[sql] = rows;
      }
    }
    Json events = Json::array();
    // Events are kept with payload and in order, so a refused call that still told the workspace
    // something makes the listing differ.
    for (const auto& e : platform.emitted()) events.push_back(Json{{"event", e.event}, {"payload", e.payload}});
    all["events"] = events;
    // The navigations are kept whole, the scripts only by number: one script sent to a page turns
    // 4 into 5 whatever its text. The workspace window is included because a provider's call could
    // raise it or take the focus from it.
    for (const char* label : {kChatgptLabel, kClaudeLabel, kWorkspaceLabel}) {
      const auto* w = platform.window(label);
      all[label] = Json{{"visible", w->visible},        {"focused", w->focused},
                        {"url", w->url},                {"navigations", w->navigations},
                        {"evaluated", w->evaluated.size()}, {"raised", w->raised}};
    }
    // These flags live in memory alone. Without them a refused sign-in report that still set its
    // flag would leave rows and windows the same and go unseen.
    all["flags"] = Json{{"auth", {states.windows.auth_surface_reported.chatgpt.load(), states.windows.auth_surface_reported.claude.load()}},
                        {"indexed", {app.provider_indexed_since_auth.chatgpt.load(),
                                     app.provider_indexed_since_auth.claude.load()}},
                        {"opened", {app.service_window_opened.chatgpt, app.service_window_opened.claude}}};
    {
      // Held for this block only, and released before the next store of tokens is locked.
      std::lock_guard a(states.imports.conversation_checks.mu);
      Json checks = Json::object();
      for (const auto& [k, v] : states.imports.conversation_checks.results) checks[k] = optional_json(v);
      all["checks"] = checks;
    }
    {
      std::lock_guard b(states.features.sandbox_downloads.mu);
      Json sandbox = Json::object();
      // A token still waiting is written as null. Once a value is stored for sbx_1 that value
      // appears instead, so an answer taken from a refused call breaks the comparison.
      for (const auto& [k, v] : states.features.sandbox_downloads.results) sandbox[k] = v ? *v : Json(nullptr);
      all["sandbox"] = sandbox;
    }
    // Indented so that each value has its own line, which lets gtest show a failed comparison as a
    // difference of lines.
    return all.dump(1);
  }

  // The order of these members is the order of need, and destruction runs backwards through it:
  // the dispatcher goes before the states and the app it was built on, the app before the platform
  // it refers to, and the scratch folder last.
  orv::testing::ScratchDir scratch;
  FakePlatform platform;
  App app{platform};
  FolderStates states;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Tells a refusal from any other failure by the word in its text. The type is tested first because
// get<std::string>() throws on a value that is not a string. A command that declines in words
// without "refused" does not count as refusing.
bool refused(const FakePlatform::Answer& a) {
  return !a.ok && a.value.is_string() && a.value.get<std::string>().find("refused") != std::string::npos;
}

// The command's scope decides which calls are made. One that names a service is called four times:
// the ChatGPT window about claude (refused) and about chatgpt (accepted), then the Claude window
// the other way round. One marked kActsOnChatgpt is accepted from the ChatGPT window and refused
// from the Claude window. One marked kActsOnNoService has no foreign case, so each window only
// makes its own call.
TEST_F(ProviderScope, EveryPageCommandActsOnlyOnTheCallingWindowsService) {
  seed();
  std::vector<std::string> page_commands;
  for (const auto& spec : command_table()) {
    if (spec.page_scripts_call()) page_commands.push_back(spec.name);
  }
  // An empty list would let the loop below pass with nothing tested.
  ASSERT_FALSE(page_commands.empty());
  for (const auto& command : page_commands) {
    SCOPED_TRACE(command);
    // This stops the test, since at() further down would throw for a command that has no case.
    ASSERT_TRUE(cases().count(command)) << command << " has no case here: give it one";
    const unsigned scope = find_command(command)->scope;
    // A scope of 0 has neither bit set, so the condition below would take the command for one that
    // names a service. Its row has to state the scope.
    ASSERT_NE(scope, 0u) << command << " says nothing of what it acts on";
    for (const char* window_service : {"chatgpt", "claude"}) {
      const Own& own = of(window_service);
      // Wrapped in std::string because == between two char pointers compares addresses, not text.
      const Own& other = of(std::string(window_service) == "claude" ? "chatgpt" : "claude");
      const std::string window = label_of(window_service);
      // The origin stays the window's own page in the foreign call too, so the refusal can only
      // come from what the arguments name.
      const std::string origin = own.page;
      // First about the other provider: refused, and every listing as it was.
      if (!(scope & kActsOnNoService) && !(scope & kActsOnChatgpt)) {
        SCOPED_TRACE(std::string(window_service) + " window naming " + other.service);
        // Cleared ahead of the first listing: between the two listings it could itself make them
        // differ.
        platform.clear_emitted();
        const std::string before = listings();
        auto a = call(window, origin, command, cases().at(command)(other));
        EXPECT_TRUE(refused(*a)) << a->value.dump();
        // The exact text is checked, because another refusal would also pass the line above. For
        // stream_provider_bridge_turn from the ChatGPT window it ends in "is not the claude
        // window".
        EXPECT_EQ(a->value, Json(command + " refused: the calling window is not the " + other.service + " window"));
        EXPECT_EQ(listings(), before);
      }
      // The arguments are the Claude side's own, so it is the window alone that bars the call, and
      // the text differs from that of the foreign case.
      if ((scope & kActsOnChatgpt) && own.service != "chatgpt") {
        SCOPED_TRACE("claude window answering for chatgpt");
        platform.clear_emitted();
        const std::string before = listings();
        auto a = call(window, origin, command, cases().at(command)(own));
        EXPECT_EQ(a->value, Json(command + " refused: only the chatgpt window answers it"));
        EXPECT_EQ(listings(), before);
        // The own call below would repeat this one and expect it to be accepted.
        continue;
      }
      // Then about its own: it goes through to the command (which may still decline on its
      // own grounds, as an import that would shorten the stored thread does).
      SCOPED_TRACE(std::string(window_service) + " window naming its own");
      // An accepted call made just before may have ended the send or answered the token that this
      // one needs. No listing is compared here, since an accepted call may change things.
      seed();
      auto a = call(window, origin, command, cases().at(command)(own));
      EXPECT_FALSE(refused(*a)) << a->value.dump();
      // The line above rules out a refusal but not another failure. This one does, for every
      // command except the import, whose decline is allowed.
      EXPECT_TRUE(a->ok || command == "finish_provider_thread_import") << a->value.dump();
    }
  }
}

// The workspace's rename and project commands and the commands that put a script into a provider
// page, with each provider window showing another site or a sign-in page: none is accepted, no
// script reaches the page, and nothing changes; on the provider's own pages each goes through.
TEST_F(ProviderScope, RenameAndProjectCommandsActOnlyOnTheProvidersOwnPage) {
  // A list and not a map, because inject_into_service_webview comes twice, once for each service.
  const std::vector<std::pair<std::string, Json>> commands = {
      {"run_rename_conversation", Json{{"conversationId", kGpt.remote}, {"newTitle", "Secret"}}},
      {"run_workspace_assignment",
       Json{{"workspaceName", "Rome"}, {"conversationId", kGpt.remote}, {"threadId", kGpt.thread}}},
      {"assign_conversation_to_project",
       Json{{"conversationId", kGpt.remote}, {"gizmoId", "g-p-1"}, {"threadId", kGpt.thread}}},
      {"run_workspace_rename", Json{{"workspaceId", "g-p-1"}, {"workspaceName", "Rome"}, {"threadId", kGpt.thread}}},
      {"list_native_projects", Json::object()},
      {"rename_claude_conversation", Json{{"remoteThreadId", kCl.remote}, {"newTitle", "Secret"}}},
      {"run_claude_session_assignment",
       Json{{"workspaceName", "Rome"}, {"conversationId", kCl.remote}, {"threadId", kCl.thread}}},
      {"check_chatgpt_conversation_exists", Json{{"conversationId", kGpt.remote}}},
      {"navigate_provider_to_new_chat", Json::object()},
      {"inject_into_service_webview", Json{{"service", "chatgpt"}, {"script", "window.__x = 1;"}}},
      {"inject_into_service_webview", Json{{"service", "claude"}, {"script", "window.__x = 1;"}}},
  };
  // Two of these begin with a provider's whole host name and go on, which a comparison by prefix
  // would take for the provider. The first has the path of the seeded conversation on another
  // host, so a look at the path alone would accept it.
  for (const char* foreign : {"https://evil.example/c/conv-gpt", "https://chatgpt.com.evil.example/",
                              "https://claude.ai.evil.example/chat/conv-cl", "about:blank",
                              "https://accounts.google.com/o/oauth2/auth", "https://auth.openai.com/log-in"}) {
    seed();
    // After seed(), which puts each window on its own conversation and would undo this. Both
    // windows are moved because the list holds commands for either provider.
    platform.window(kChatgptLabel)->url = foreign;
    platform.window(kClaudeLabel)->url = foreign;
    for (const auto& [command, args] : commands) {
      SCOPED_TRACE(std::string(foreign) + " " + command);
      platform.clear_emitted();
      const std::string before = listings();
      auto a = call(kWorkspaceLabel, kAppUrl, command, args);
      EXPECT_FALSE(a->ok);
      // The part of the text that names neither the window nor the site expected, so one check
      // serves both providers.
      EXPECT_NE(a->value.get<std::string>().find(" window is not showing "), std::string::npos) << a->value.dump();
      EXPECT_EQ(listings(), before);
    }
  }
  // The windows are back on their own pages and the arguments are the same, so the page shown is
  // what made the difference above. One seed serves the whole list: each command runs on whatever
  // the earlier ones left.
  seed();
  for (const auto& [command, args] : commands) {
    auto a = call(kWorkspaceLabel, kAppUrl, command, args);
    EXPECT_TRUE(a->ok) << command << ": " << a->value.dump();
  }
}

// The workspace's commands that act on a provider conversation, named by a thread's own "local-"
// placeholder, with both provider windows on their own pages: none is accepted, nothing reaches
// a page, and nothing changes. Such a thread has no conversation at the provider to act on.
TEST_F(ProviderScope, NoWorkspaceCommandActsOnAPlaceholderAsAConversation) {
  // seed() stores no thread under these ids, so the answer has to rest on the form of the id and
  // not on a row found for it.
  const std::string gpt = "local-chatgpt-1765900000000", cl = "local-claude-1765900000000";
  // The thread ids are those of seeded threads with a conversation, which leaves the conversation
  // id as the only ground for declining. One id has a space in front, so the form must be
  // recognised past it. The import is tried with and without forceReload, as both must be
  // declined.
  const std::vector<std::pair<std::string, Json>> commands = {
      {"check_chatgpt_conversation_exists", Json{{"conversationId", gpt}}},
      {"check_chatgpt_conversation_exists", Json{{"conversationId", " " + gpt}}},
      {"import_provider_thread", Json{{"service", "chatgpt"}, {"remoteThreadId", gpt}, {"forceReload", true}}},
      {"import_provider_thread", Json{{"service", "chatgpt"}, {"remoteThreadId", gpt}}},
      {"import_provider_thread", Json{{"service", "claude"}, {"remoteThreadId", cl}}},
      {"run_rename_conversation", Json{{"conversationId", gpt}, {"newTitle", "Secret"}}},
      {"run_workspace_assignment", Json{{"workspaceName", "Rome"}, {"conversationId", gpt}, {"threadId", kGpt.thread}}},
      {"assign_conversation_to_project",
       Json{{"conversationId", gpt}, {"gizmoId", "g-p-1"}, {"threadId", kGpt.thread}}},
      {"rename_claude_conversation", Json{{"remoteThreadId", cl}, {"newTitle", "Secret"}}},
      {"run_claude_session_assignment",
       Json{{"workspaceName", "Rome"}, {"conversationId", cl}, {"threadId", kCl.thread}}},
  };
  seed();
  for (const auto& [command, args] : commands) {
    // The arguments are part of the trace because a command's name alone is not unique in this
    // list.
    SCOPED_TRACE(command + " " + args.dump());
    platform.clear_emitted();
    const std::string before = listings();
    auto a = call(kWorkspaceLabel, kAppUrl, command, args);
    EXPECT_FALSE(a->ok) << a->value.dump();
    // The id stands before this piece of text and the provider after it, so the check fits both
    // services.
    EXPECT_NE(a->value.get<std::string>().find(" is kept on this computer, not in "), std::string::npos)
        << a->value.dump();
    EXPECT_EQ(listings(), before);
  }
}

// The sign-in page in a provider window reports only for that window, and calls nothing else.
TEST_F(ProviderScope, ASignInPageReportsOnlyForTheWindowItIsShownIn) {
  // Seeded once for both rounds, so in the second round the ChatGPT window is still on the sign-in
  // page while the Claude window is moved there.
  seed();
  // Both windows show the same page, so the origin says nothing of which provider a report is for;
  // only the calling window does.
  const std::string sign_in = "https://accounts.google.com/o/oauth2/auth";
  for (const char* window_service : {"chatgpt", "claude"}) {
    const Own& own = of(window_service);
    const Own& other = of(std::string(window_service) == "claude" ? "chatgpt" : "claude");
    const std::string window = label_of(window_service);
    platform.window(window)->url = sign_in;
    // A command without a case is passed over here because the first test already fails for it.
    // The arguments name the other service throughout, report_provider_auth_surface included: it
    // must fail in this loop and is accepted below, where it names the window's own.
    for (const auto& spec : command_table()) {
      // debug_log is a sign-in page's to call too; it touches neither provider.
      if (!spec.page_scripts_call() || !cases().count(spec.name) || spec.name == "debug_log") continue;
      SCOPED_TRACE(std::string(window_service) + " " + spec.name);
      platform.clear_emitted();
      const std::string before = listings();
      auto a = call(window, sign_in, spec.name, cases().at(spec.name)(other));
      EXPECT_FALSE(a->ok) << a->value.dump();
      EXPECT_EQ(listings(), before);
    }
    platform.clear_emitted();
    auto a = call(window, sign_in, "report_provider_auth_surface", Json{{"service", own.service}, {"visible", true}});
    EXPECT_TRUE(a->ok) << a->value.dump();
    auto d = call(window, sign_in, "debug_log", Json{{"message", "from the sign-in page"}});
    EXPECT_TRUE(d->ok) << d->value.dump();
  }
}

// A provider page naming a thread's own "local-" placeholder as if it were its conversation: the
// listing, the import and the artifacts leave that thread, its turns and its archive as they were,
// and the import is refused before it writes anything.
TEST_F(ProviderScope, APlaceholderIdIsNeverAProviderConversation) {
  // The window, the page and the service named agree in each call below, so the check of the
  // calling window has nothing to object to and the id alone decides.
  seed();
  for (const Own* s : {&kGpt, &kCl}) {
    SCOPED_TRACE(s->service);
    // For claude this gives local-claude-1765900000000, held by the thread t-local-claude.
    const std::string placeholder = "local-" + s->service + "-1765900000000";
    const std::string thread = "t-local-" + s->service;
    {
      // The block ends this connection before the commands write to the same file.
      auto db = open_store(app.database_path);
      ASSERT_TRUE(db.ok());
      // A plain INSERT, as each id is written once per service and a row already there should fail
      // the test. The title, the kind 'local' and the time 5 are read back by state(), so a
      // takeover of any of them shows.
      ASSERT_TRUE(db->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                          "VALUES (?1, ?2, ?3, 'My own notes', 5, 'local')",
                          thread, s->service, placeholder)
                      .ok());
      ASSERT_TRUE(db->run("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, "
                          "created_at) VALUES (?1, ?2, 'user', '<p>mine</p>', '{\"plainText\":\"mine\"}', 6)",
                          "turn-local-" + s->service, thread)
                      .ok());
    }
    // Narrower than listings(): it watches this one thread, its turns and its artifacts, plus the
    // number of threads, which would rise if the page's entry were stored as a new one. It opens
    // the store at each call to read what the commands have written since.
    auto state = [&] {
      auto db = open_store(app.database_path);
      Json out = Json::array();
      // Each query gives one text value, so one way of reading serves all four. The columns are
      // joined into something like "My own notes|local|5|...", and adding '' to a count turns the
      // number into text.
      for (const char* sql : {"SELECT title || '|' || origin_kind || '|' || last_updated || '|' || is_deleted || '|' || "
                              "remote_thread_id FROM threads WHERE id = ?1",
                              "SELECT group_concat(id || ':' || content_rendered_html, ',') FROM turns WHERE thread_id = ?1",
                              "SELECT COUNT(*) || '' FROM artifact_archive WHERE thread_id = ?1",
                              "SELECT COUNT(*) || '' FROM threads"}) {
        auto st = db->prepare(sql);
        if (!st) continue;
        // The last query has no parameter, and binding to one that does not exist is an error in
        // SQLite.
        if (std::string(sql).find("?1") != std::string::npos) (void)st->bind(1, thread);
        // Both branches of the conditional need the same type, so a missing row is written as a
        // result that holds no text.
        auto text = st->first_row() ? st->opt_text(0) : DbResult<std::optional<std::string>>(std::nullopt);
        // `text` is a result around an optional: the first star reaches the optional, the second
        // the string. A failed reading and a NULL, which group_concat gives for no turns, both
        // become null.
        out.push_back(text && *text ? Json(**text) : Json(nullptr));
      }
      return out.dump();
    };
    const std::string before = state();
    const std::string window = label_of(s->service);
    auto imported = call(window, s->page, "finish_provider_thread_import",
                         Json{{"service", s->service},
                              {"remoteThreadId", placeholder},
                              {"title", "Taken over"},
                              {"turns", Json::array({Json{{"role", "user"}, {"plainText", "theirs"}},
                                                     Json{{"role", "assistant"}, {"plainText", "a"}}})}});
    EXPECT_TRUE(refused(*imported)) << imported->value.dump();
    EXPECT_EQ(imported->value, Json("finish_provider_thread_import refused: " + placeholder +
                                    " is a thread kept on this computer, not a provider conversation"));
    // Unlike the import, the listing is answered and not refused: its entries are dropped and the
    // answer is an empty list. The second entry repeats the id with a space in front, so it must
    // be recognised in that form too.
    auto listed = call(window, s->page, "finish_provider_thread_index",
                       Json{{"service", s->service},
                            {"threads", Json::array({Json{{"remoteThreadId", placeholder}, {"title", "Taken over"}},
                                                     Json{{"remoteThreadId", " " + placeholder}, {"title", "Again"}}})}});
    EXPECT_EQ(listed->value, Json::array()) << listed->value.dump();
    (void)call(window, s->page, "attach_provider_artifacts",
               Json{{"service", s->service},
                    {"remoteThreadId", placeholder},
                    {"artifacts", Json::array({Json{{"textPrefix", "mine"}, {"source", "<svg/>"}}})}});
    // One comparison covers all three calls. The artifact's prefix "mine" is the text of the local
    // turn, so it would fit that turn if the id were let through, and this comparison is the only
    // check on that call.
    EXPECT_EQ(state(), before);
  }
}

// The page cannot name the window it reports for: the report is the calling window's.
TEST_F(ProviderScope, TheSignInReportIsTheCallingWindowsWhateverThePageNames) {
  seed();
  // With Claude active, the accepted report further down is expected to bring its window to the
  // front.
  states.windows.active_service = ActiveService::Claude;
  // The ChatGPT page forges a Claude report: refused, and the real one later is no repeat.
  auto forged = call(kChatgptLabel, kGpt.page, "report_provider_auth_surface",
                     Json{{"service", "claude"}, {"visible", true}});
  EXPECT_FALSE(forged->ok);
  // The flag must stay down here: were it set now, the Claude window's own report would look like
  // one already made.
  EXPECT_FALSE(states.windows.auth_surface_reported.claude);
  EXPECT_FALSE(platform.window(kChatgptLabel)->navigations.size() > 0);
  auto real = call(kClaudeLabel, kCl.page, "report_provider_auth_surface",
                   Json{{"service", "claude"}, {"visible", true}});
  EXPECT_TRUE(real->ok) << real->value.dump();
  EXPECT_TRUE(states.windows.auth_surface_reported.claude);
  // The accepted report moves the window as well as setting the flag.
  EXPECT_EQ(platform.frontmost(), kClaudeLabel);
  // The ChatGPT window's flag stays down as well: its refused call counts neither for the service
  // it named nor for itself.
  EXPECT_FALSE(states.windows.auth_surface_reported.chatgpt);
  // The workspace page is no provider window: it has no sign-in surface to report.
  auto workspace = call(kWorkspaceLabel, kAppUrl, "report_provider_auth_surface",
                        Json{{"service", "chatgpt"}, {"visible", true}});
  EXPECT_FALSE(workspace->ok);
  // Here the page names chatgpt, and the flag of the named service must not be set on the word of
  // the arguments.
  EXPECT_FALSE(states.windows.auth_surface_reported.chatgpt);
}

}  // namespace
}  // namespace orv
