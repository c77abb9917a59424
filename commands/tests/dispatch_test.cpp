/*
 * Tests the path of a page call from the router to its answer: plugin names branch off, the window
 * rule decides who may call, an unbuilt command is refused, arguments are read by kind, and the
 * body runs inline or as a task. Most tests use a harness whose stub bodies record what reached
 * them, so a refusal can be told from a body that ran. A second group covers start-up, when calls
 * that need the store wait and reads may go ahead of the store's check. The last tests bind the
 * real data commands and hold a search on its own thread to watch a newer one replace it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/bind_core_data.hpp"
#include "core/json_answer.hpp"
#include "commands/dispatcher.hpp"
#include "commands/input_reader.hpp"
#include "core/local_store.hpp"
#include "core/search.hpp"
#include "core/testing/scratch_dir.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"
#include "platform/fake_platform.hpp"

namespace orv {
namespace {

const char* kAppUrl = "orvanel://app/index.html";
const char* kChatgptUrl = "https://chatgpt.com/c/abc";
const char* kClaudeUrl = "https://claude.ai/chat/xyz";

// Every command bound to a stub that records its call and the arguments it received.
struct Harness {
  FakePlatform fake;
  App app{fake};
  // Guards ran, args and threads, since the stubs of task commands write them from pool threads
  // while the test reads them.
  std::mutex mu;
  std::vector<std::string> ran;
  std::map<std::string, Args> args;
  std::map<std::string, std::thread::id> threads;
  PluginHandler plugins;
  std::unique_ptr<Dispatcher> dispatcher;

  // An empty table means a recording stub for every row of the command table. A table that is
  // passed in is used as it stands, so commands it leaves out count as not built.
  explicit Harness(BodyTable bodies = {}) {
    if (bodies.empty()) {
      for (const auto& c : command_table()) {
        // The name is copied into the stub, but the harness is reached through this, so it must
        // not move while the stubs exist.
        auto record = [this, name = c.name](const Args& a) {
          std::lock_guard lock(mu);
          ran.push_back(name);
          // Only the arguments of the latest call of a command are kept, while ran gets an entry
          // for each call.
          args[name] = a;
          threads[name] = std::this_thread::get_id();
          return Result<Json>(Json(nullptr));
        };
        // A body comes in two forms, and the form has to agree with the row: a reading row takes a
        // ReadStore, any other row the App. With an app body on a reading row, the dispatcher
        // would treat the command as a writer and make it wait for the store's check.
        if (c.store == StoreAccess::Reads) {
          bodies[c.name] = [record](const ReadStore&, const CallOrigin&, const Args& a) { return record(a); };
        } else {
          bodies[c.name] = [record](App&, const CallOrigin&, const Args& a) { return record(a); };
        }
      }
    }
    dispatcher = std::make_unique<Dispatcher>(app, bodies);
  }
  ~Harness() { dispatcher.reset(); }  // tasks finish before the records they write go away

  // One call's answer, filled in from whichever thread answers.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    bool ok = false;
    Json value;
  };

  // Built by hand, not through FakePlatform::call: these tests are about the router itself, so
  // the call reaches it as the toolkit hands it over, with no page-call reader in between.
  std::shared_ptr<Answer> call(const std::string& command, Json body,
                               const std::string& label = kWorkspaceLabel,
                               const std::string& url = kAppUrl, bool top_frame = true) {
    // The answer is shared with the callback, so a task that answers late still has somewhere to
    // write, even if the test has let go of it.
    auto answer = std::make_shared<Answer>();
    PageCall c;
    c.command = command;
    c.args = std::move(body);
    c.from.window_label = label;
    c.from.top_frame = top_frame;
    c.from.url = url;
    c.from.origin = url.substr(0, url.find('/', url.find("://") + 3));
    c.reply = Responder([answer](bool ok, const Json& v) {
      std::lock_guard lock(answer->mu);
      answer->answered = true;
      answer->ok = ok;
      // Lists carried as JSON text are parsed here, so tests can index into the value whichever
      // way the body answered.
      answer->value = answer_value(v);
      answer->cv.notify_all();
    });
    route_page_call(*dispatcher, std::move(c), plugins);
    return answer;
  }
  // Waits for a task's answer.
  std::shared_ptr<Answer> settle(std::shared_ptr<Answer> a) {
    std::unique_lock lock(a->mu);
    // The predicate is checked before waiting, so this is also fine for a call already answered
    // inline. After ten seconds it records a failure but still returns the answer, so the test
    // goes on.
    EXPECT_TRUE(a->cv.wait_for(lock, std::chrono::seconds(10), [&] { return a->answered; }));
    return a;
  }
  std::thread::id thread_of(const std::string& name) {
    std::lock_guard lock(mu);
    // Throws when the command never ran, so ask only after its answer has arrived.
    return threads.at(name);
  }
  bool none_ran() {
    std::lock_guard lock(mu);
    return ran.empty();
  }
  bool has_run(const std::string& name) {
    std::lock_guard lock(mu);
    return std::find(ran.begin(), ran.end(), name) != ran.end();
  }
  const Args& args_of(const std::string& name) {
    std::lock_guard lock(mu);
    // The reference is used after the lock is gone. A std::map keeps it valid when other commands
    // are recorded, but a later call of the same command overwrites what it refers to.
    return args.at(name);
  }
};

// An empty string stands for a call without an argument object and gives a JSON null, because
// parsing empty text would throw.
Json parse(const std::string& s) { return s.empty() ? Json() : Json::parse(s); }

// Rules these rows fix: keys match in exact camelCase, unknown keys are ignored, and null will do
// for an optional argument but not for a required text. No value is converted, so "true" is not a
// boolean, 1 is not one either, and 3.0 is not an integer although it is whole.
// 9223372036854775808 is one more than a signed 64-bit integer can hold. A command that reads no
// arguments accepts a body of any shape.
TEST(Dispatch, ArgumentReadingCases) {
  struct Case {
    const char* command;
    const char* body;  // empty: no argument object at all
    const char* error;  // empty: the body runs
  } cases[] = {
      {"rename_thread", R"({"threadId":"t"})",
       "invalid args `title` for command `rename_thread`: command rename_thread missing required key title"},
      {"rename_thread", R"({"thread_id":"t","title":"x"})",
       "invalid args `threadId` for command `rename_thread`: command rename_thread missing required key threadId"},
      {"rename_thread", R"({"threadId":null,"title":"x"})",
       "invalid args `threadId` for command `rename_thread`: invalid type: null, expected a string"},
      {"set_thread_hidden", R"({"threadId":"t","hidden":"true"})",
       R"(invalid args `hidden` for command `set_thread_hidden`: invalid type: string "true", expected a boolean)"},
      {"set_thread_hidden", R"({"threadId":"t","hidden":true})", ""},
      {"add_memory", R"({"threadId":"t","category":"c","label":null,"content":"x"})", ""},
      {"add_memory", R"({"threadId":"t","category":"c","content":"x","sourceMs":12.5})",
       "invalid args `sourceMs` for command `add_memory`: invalid type: floating point `12.5`, expected i64"},
      {"add_memory", R"({"threadId":"t","category":"c","content":"x","sourceMs":-5})", ""},
      {"upsert_summary", R"({"threadId":"t","summaryType":"s","content":"c","coversUpToTurn":3.0})",
       "invalid args `coversUpToTurn` for command `upsert_summary`: invalid type: floating point `3.0`, expected i64"},
      {"upsert_summary", R"({"threadId":"t","summaryType":"s","content":"c","coversUpToTurn":3e0})",
       "invalid args `coversUpToTurn` for command `upsert_summary`: invalid type: floating point `3.0`, expected i64"},
      {"upsert_summary",
       R"({"threadId":"t","summaryType":"s","content":"c","coversUpToTurn":9223372036854775808})",
       "invalid args `coversUpToTurn` for command `upsert_summary`: invalid value: integer `9223372036854775808`, expected i64"},
      {"upsert_summary", R"({"threadId":"t","summaryType":"s","content":"c","coversUpToTurn":3})", ""},
      {"store_sandbox_download_result", R"({"token":"k","result":null})", ""},
      {"store_sandbox_download_result", R"({"token":"k"})",
       "invalid args `result` for command `store_sandbox_download_result`: command store_sandbox_download_result missing required key result"},
      {"store_conversation_check_result", R"({"token":"k","exists":1})",
       "invalid args `exists` for command `store_conversation_check_result`: invalid type: integer `1`, expected a boolean"},
      {"list_cached_threads", "", ""},
      {"list_cached_threads", "{}", ""},
      {"list_cached_threads", R"({"threadId":5,"app":{},"store":[1]})", ""},
      {"list_cached_threads", "[1,2]", ""},
      {"debug_log", R"({"message":"m","files":["/etc/passwd"]})", ""},
      {"debug_log", "[\"m\"]",
       "invalid args `message` for command `debug_log`: command debug_log missing required key message"},
      {"append_provider_user_turn",
       R"({"threadId":"t","service":"c","role":"user","plainText":"p","attemptId":"a"})",
       "invalid args `input` for command `append_provider_user_turn`: command append_provider_user_turn missing required key input"},
      {"append_provider_user_turn",
       R"({"input":{"threadId":"t","service":"c","role":"user","plainText":"p","attemptId":null}})",
       "invalid args `input` for command `append_provider_user_turn`: invalid type: null, expected a string"},
      {"finish_provider_thread_index", R"({"service":"chatgpt","threads":[{"remoteThreadId":"r"}]})",
       "invalid args `threads` for command `finish_provider_thread_index`: missing field `title`"},
      {"stream_provider_bridge_turn",
       R"({"threadId":"t","service":"s","attemptId":"a","assistantText":"x","imageUrls":["a",null]})",
       "invalid args `imageUrls` for command `stream_provider_bridge_turn`: invalid type: null, expected a string"},
      {"send_message_via_provider",
       R"({"threadId":"t","service":"s","message":"m","attachments":[{"name":"a","mimeType":"m"}]})",
       "invalid args `attachments` for command `send_message_via_provider`: missing field `dataUrl`"},
      // The first failing argument in declaration order ends the reading.
      {"report_edit_status", R"({"message":7,"ok":"no"})",
       "invalid args `threadId` for command `report_edit_status`: command report_edit_status missing required key threadId"},
      {"report_edit_status", R"({"threadId":"t","message":7,"ok":"no"})",
       R"(invalid args `ok` for command `report_edit_status`: invalid type: string "no", expected a boolean)"},
  };
  for (const auto& c : cases) {
    // A new harness per row, so that has_run speaks of this row's call and not of an earlier one.
    Harness h;
    auto answer = h.call(c.command, parse(c.body));
    // The rows use commands that run inside the dispatch, so the answer must be there as soon as
    // call returns; a task command added here would need settle.
    ASSERT_TRUE(answer->answered) << c.command << " " << c.body;  // synchronous: answered inline
    if (*c.error) {
      EXPECT_FALSE(answer->ok) << c.command << " " << c.body;
      EXPECT_EQ(answer->value, Json(c.error));
      EXPECT_FALSE(h.has_run(c.command)) << "a bad argument reached the body";
    } else {
      EXPECT_TRUE(answer->ok) << c.command << " " << c.body << ": " << answer->value;
      EXPECT_TRUE(h.has_run(c.command));
    }
  }
}

// Looks at what the body sees after reading: a null optional is the same as an absent one, and a
// key the row does not declare is not passed on.
TEST(Dispatch, ArgumentsReachTheBodyWithTheirKinds) {
  Harness h;
  ASSERT_TRUE(h.call("add_memory", parse(R"({"threadId":"t","category":"c","label":null,
                                                "content":"x","sourceMs":-5,"extra":1})"))->ok);
  const Args& a = h.args_of("add_memory");
  EXPECT_EQ(a.text("threadId"), "t");
  EXPECT_FALSE(a.opt_text("label").has_value());
  EXPECT_EQ(a.opt_integer("sourceMs"), -5);
  EXPECT_FALSE(a.has("extra"));

  ASSERT_TRUE(h.call("store_sandbox_download_result", parse(R"({"token":"k","result":null})"))->ok);
  // For a JsonValue argument null is a value of its own: it is present and reads as null, unlike
  // the null label above, which reads as not given.
  EXPECT_TRUE(h.args_of("store_sandbox_download_result").has("result"));
  EXPECT_TRUE(h.args_of("store_sandbox_download_result").json("result").is_null());

  // A record may also come as an array, read by position. Here "a1" is the sixth entry and lands
  // in attempt_id, and the nulls stand for optional fields left unset.
  ASSERT_TRUE(h.call("append_provider_user_turn",
                     parse(R"({"input":["t","claude","user","p",null,"a1",null]})"))->ok);
  const auto& turn = h.args_of("append_provider_user_turn").record<ProviderUserTurnInput>("input");
  EXPECT_EQ(turn.attempt_id, "a1");
  EXPECT_FALSE(turn.sync_state.has_value());

  // The call is made from the ChatGPT window, which may run this command, and as it is a task its
  // answer has to be waited for before the recorded arguments are read.
  auto imported = h.settle(h.call("finish_provider_thread_import",
                                  parse(R"({"service":"chatgpt","remoteThreadId":"r","title":"T",
                               "turns":[{"role":"user","plainText":"p","createdAt":-1}],
                               "debugInfo":{"k":[1]}})"),
                                  kChatgptLabel, kChatgptUrl));
  ASSERT_TRUE(imported->ok) << imported->value.dump();
  const Args& imp = h.args_of("finish_provider_thread_import");
  // The turn's creation time is negative on purpose: it must arrive as -1 and be neither refused
  // nor dropped.
  EXPECT_EQ(imp.records<ProviderImportTurnInput>("turns").at(0).created_at, -1);
  EXPECT_FALSE(imp.opt_boolean("silent").has_value());
  EXPECT_EQ(imp.json("debugInfo"), parse(R"({"k":[1]})"));
}

// No case folding, trimming or prefix matching takes place. The plugin name is in the list because
// this harness has no plugin handler, and without one such a call is answered like an unknown
// command.
TEST(Dispatch, NamesMatchExactly) {
  Harness h;
  for (const char* name : {"Rename_thread", "rename_thread ", "RENAME_THREAD", "rename", "",
                           "rename_thread\n", "plugin:event|listen"}) {
    auto answer = h.call(name, parse(R"({"threadId":"t","title":"x"})"));
    ASSERT_TRUE(answer->answered);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, Json(std::string("Command ") + name + " not found"));
  }
  EXPECT_TRUE(h.none_ran());
}

TEST(Dispatch, BytesPayloadIsRefusedForTheFirstKey) {
  Harness h;
  // A bytes payload no page-call reader makes from JSON: only a call built by hand carries it.
  PageCall call;
  call.command = "rename_thread";
  call.bytes_payload = true;
  call.args = nullptr;
  call.from = {kWorkspaceLabel, true, kAppUrl, "orvanel://app"};
  Json got;
  call.reply = Responder([&](bool ok, const Json& v) { got = v; });
  // The call is handed over without being moved from, so the same object can be altered and sent
  // again for the second half.
  route_page_call(*h.dispatcher, call, nullptr);
  EXPECT_EQ(got, Json("invalid args `threadId` for command `rename_thread`: command rename_thread "
                      "expected a value for key threadId but the IPC call used a bytes payload"));
  call.command = "list_cached_threads";
  bool ok = false;
  call.reply = Responder([&](bool o, const Json&) { ok = o; });
  route_page_call(*h.dispatcher, call, nullptr);
  EXPECT_TRUE(ok);  // reads no key, so the payload's form does not matter
}

// An argument error of a task command is delivered as an answer like any other, and its body is
// not run. A good call runs on another thread, whereas debug_log stays on the caller's.
TEST(Dispatch, TasksRunOffTheCallingThreadAndAnswerLater) {
  Harness h;
  auto missing = h.settle(h.call("get_preference", Json::object()));
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value, Json("invalid args `key` for command `get_preference`: command "
                                 "get_preference missing required key key"));
  auto saved = h.settle(h.call("save_preference", parse(R"({"key":"k","value":true})")));
  EXPECT_EQ(saved->value, Json("invalid args `value` for command `save_preference`: invalid type: "
                               "boolean `true`, expected a string"));
  EXPECT_FALSE(h.has_run("save_preference"));

  auto ok = h.settle(h.call("get_preference", parse(R"({"key":"k"})")));
  EXPECT_TRUE(ok->ok);
  EXPECT_NE(h.thread_of("get_preference"), std::this_thread::get_id());
  ASSERT_TRUE(h.call("debug_log", parse(R"({"message":"m"})"))->ok);
  EXPECT_EQ(h.thread_of("debug_log"), std::this_thread::get_id());
}

// Task bodies may wait a long time (a page poll runs up to half a minute); a task must never
// sit in a queue behind busy ones. Every task here waits until all of them are running.
TEST(Dispatch, TasksDoNotQueueBehindBusyOnes) {
  constexpr int kTasks = 9;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int all_met = 0;
  {
    TaskPool pool(2);
    for (int i = 0; i < kTasks; ++i) {
      pool.post([&] {
        std::unique_lock lock(mu);
        // The count is never lowered, so it says how many tasks have started, and the condition
        // stays true once the ninth has arrived.
        ++running;
        cv.notify_all();
        // If tasks waited in a queue for one of the busy ones to end, the count would stay below
        // nine, the waits would time out after ten seconds and all_met would fall short.
        if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == kTasks; })) {
          ++all_met;
        }
      });
    }
    // Declared after the pool, the lock is released before the pool's destructor waits for its
    // tasks. The other way round, those tasks could not take the mutex again and the test would
    // hang.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == kTasks; });
  }  // the pool waits for its running tasks
  EXPECT_EQ(running, kTasks);
  EXPECT_EQ(all_met, kTasks) << "some tasks only ran after others had finished";
}

TEST(Dispatch, BodyErrorsAndExceptionsBecomeTexts) {
  BodyTable t;
  // An error the body returns reaches the page word for word, without the "command ... failed"
  // frame that thrown exceptions get below.
  t["rename_thread"] = [](App&, const CallOrigin&, const Args&) -> Result<Json> {
    return fail("thread_id is required");
  };
  // Asking for an argument the command does not declare is a programming error, answered.
  t["get_thread_chain"] = [](App&, const CallOrigin&, const Args& a) -> Result<Json> {
    return Json(a.text("nope"));
  };
  // This command runs as a task, so the exception has to be caught on the pool's thread; left
  // uncaught, it would end the whole program.
  t["open_external"] = [](App&, const CallOrigin&, const Args&) -> Result<Json> {
    throw std::runtime_error("boom");
  };
  Harness h(t);
  auto a = h.call("rename_thread", parse(R"({"threadId":" ","title":"x"})"));
  EXPECT_EQ(a->value, Json("thread_id is required"));
  auto b = h.call("get_thread_chain", parse(R"({"threadId":"t"})"));
  EXPECT_FALSE(b->ok);
  // Reading an undeclared argument throws inside the body, and the answer names both the command
  // and the argument.
  EXPECT_EQ(b->value, Json("command get_thread_chain failed: argument nope was not read"));
  auto c = h.settle(h.call("open_external", parse(R"({"url":"https://x"})")));
  EXPECT_EQ(c->value, Json("command open_external failed: boom"));
}

TEST(Dispatch, NamesAreComparedAsWholeStrings) {
  Harness h;
  // The name has 19 characters, so the lengths 20 and 21 keep the zero byte and what follows it.
  // Compared as C strings, the first two would end at that byte and match the real command.
  for (std::string name : {std::string("list_cached_threads\0", 20), std::string("list_cached_threads\0x", 21),
                           std::string("\0list_cached_threads", 20)}) {
    auto a = h.call(name, parse("{}"));
    EXPECT_EQ(a->value, Json("Command " + name + " not found"));
  }
  EXPECT_TRUE(h.none_ran());
}

TEST(Dispatch, TheWindowRuleRunsBeforeNotFoundForUnbuiltCommands) {
  // Only debug_log is built: a provider page asking for a workspace-only command that is not
  // built hears the window rule's answer, the workspace hears "not found".
  BodyTable bodies;
  bodies["debug_log"] = [](App&, const CallOrigin&, const Args&) { return Result<Json>(Json(nullptr)); };
  Harness h(bodies);
  for (const char* name : {"read_dropped_file", "delete_thread_local_copy", "open_service_window"}) {
    auto refused = h.call(name, parse(R"({"path":"/etc/passwd"})"), kChatgptLabel, kChatgptUrl);
    EXPECT_EQ(refused->value, Json(std::string("Command ") + name + " not allowed by ACL"));
    // The same call from the workspace passes the window rule and only then meets the missing
    // body.
    auto missing = h.call(name, parse(R"({"path":"/etc/passwd"})"));
    EXPECT_EQ(missing->value, Json(std::string("Command ") + name + " not found"));
  }
  // A page-script command that is not built is not found for the provider page either.
  auto unbuilt = h.call("finish_provider_thread_import", parse("{}"), kChatgptLabel, kChatgptUrl);
  // The empty body lacks the required keys, yet the answer is "not found": whether the command is
  // built is settled before any argument is read.
  EXPECT_EQ(unbuilt->value, Json("Command finish_provider_thread_import not found"));
  EXPECT_EQ(h.call("debug_log", parse(R"({"message":"m"})"), kChatgptLabel, kChatgptUrl)->value,
            Json(nullptr));
}

TEST(Dispatch, PluginNamesGoToThePluginHandler) {
  Harness h;
  std::vector<std::string> plugin_calls;
  // The handler receives the whole call, the reply included, and has to answer it itself.
  h.plugins = [&](PageCall p) {
    plugin_calls.push_back(p.command);
    p.reply.resolve(1);
  };
  EXPECT_TRUE(h.call("plugin:event|listen", parse(R"({"event":"e"})"))->ok);
  EXPECT_EQ(plugin_calls, std::vector<std::string>{"plugin:event|listen"});
  EXPECT_TRUE(h.call("debug_log", parse(R"({"message":"m"})"))->ok);
  // Still one entry: an ordinary command does not pass through the plugin handler even when there
  // is one.
  EXPECT_EQ(plugin_calls.size(), 1u);
}

// One call and its verdict. Label, URL, frame and command are weighed together, so changing a
// single one of them can turn an allowed call into a refused one.
struct WindowCase {
  const char* label;
  const char* url;
  bool top_frame;
  const char* command;
  bool allowed;
};

void check_window_cases(const std::vector<WindowCase>& cases,
                        const ProviderHosts& hosts = shipped_provider_hosts()) {
  for (const auto& c : cases) {
    Harness h;
    // The hosts are replaced after the dispatcher was built, so the rule has to look them up in
    // the app when a call comes in.
    h.app.hosts = hosts;
    // Arguments that would be refused if read: a refused call reads nothing.
    auto answer = h.call(c.command, parse(R"({"unused":1})"), c.label, c.url, c.top_frame);
    // Some of the commands run as tasks, so even an allowed call that fails on its arguments may
    // answer from another thread.
    h.settle(answer);
    std::string where = std::string(c.label) + " " + c.url + " " + c.command +
                        (c.top_frame ? "" : " (sub-frame)");
    if (c.allowed) {
      // Reached the argument step (the empty object lacks required keys) or the body.
      EXPECT_NE(answer->value, Json(std::string("Command ") + c.command + " not allowed by ACL"))
          << where;
    } else {
      EXPECT_EQ(answer->value, Json(std::string("Command ") + c.command + " not allowed by ACL"))
          << where;
      EXPECT_TRUE(h.none_ran()) << where;
    }
  }
}

TEST(WindowRule, WhoMayCallWhat) {
  check_window_cases({
      {kWorkspaceLabel, kAppUrl, true, "read_dropped_file", true},
      {kWorkspaceLabel, kAppUrl, true, "list_sync_audits", true},
      {kWorkspaceLabel, kAppUrl, true, "get_preference", true},
      {kWorkspaceLabel, kAppUrl, false, "debug_log", false},
      {kWorkspaceLabel, "https://evil.example/index.html", true, "debug_log", false},
      {kWorkspaceLabel, "orvanel://app.evil/index.html", true, "debug_log", false},
      {kWorkspaceLabel, "orvanel://app:99/index.html", true, "debug_log", false},
      {kChatgptLabel, kChatgptUrl, true, "read_dropped_file", false},
      {kChatgptLabel, kChatgptUrl, true, "delete_thread_local_copy", false},
      {kChatgptLabel, kChatgptUrl, true, "list_sync_audits", false},
      {kChatgptLabel, kChatgptUrl, true, "check_chatgpt_conversation_exists", false},
      {kChatgptLabel, kChatgptUrl, true, "get_preference", false},
      {kChatgptLabel, kChatgptUrl, true, "finish_provider_thread_import", true},
      {kChatgptLabel, kChatgptUrl, true, "debug_log", true},
      {kChatgptLabel, "https://chat.openai.com/", true, "store_sandbox_download_result", true},
      {kChatgptLabel, "https://cdn.chatgpt.com/x", true, "set_workspace_id", true},
      {kChatgptLabel, "https://chatgpt.com:443/", true, "debug_log", true},
      {kChatgptLabel, kChatgptUrl, false, "finish_provider_thread_import", false},
      {kChatgptLabel, "https://evilchatgpt.com/", true, "debug_log", false},
      {kChatgptLabel, "https://chatgpt.com.evil.net/", true, "debug_log", false},
      {kChatgptLabel, "https://chatgpt.com@evil.net/", true, "debug_log", false},
      {kChatgptLabel, "https://chatgpt.com:8443/", true, "debug_log", false},
      {kChatgptLabel, "http://chatgpt.com/", true, "debug_log", false},
      {kChatgptLabel, "https://openai.com/", true, "debug_log", false},
      {kChatgptLabel, kClaudeUrl, true, "finish_provider_thread_import", false},
      {kChatgptLabel, kAppUrl, true, "debug_log", false},
      {kClaudeLabel, kClaudeUrl, true, "attach_provider_artifacts", true},
      {kClaudeLabel, kClaudeUrl, true, "open_service_window", false},
      {kClaudeLabel, kChatgptUrl, true, "debug_log", false},
      {"other-window", kAppUrl, true, "debug_log", false},
      {"", kAppUrl, true, "debug_log", false},
  });
}

// On a sign-in host just debug_log and report_provider_auth_surface pass, and still only from the
// top frame. These hosts are matched more tightly than it may seem: accounts.google.com is
// accepted, while google.com, the domain above it, is not.
TEST(WindowRule, SignInPagesReachOnlyTheTwoCommands) {
  check_window_cases({
      {kChatgptLabel, "https://accounts.google.com/signin", true, "report_provider_auth_surface", true},
      {kChatgptLabel, "https://auth.openai.com/log-in", true, "debug_log", true},
      {kClaudeLabel, "https://accounts.google.com/o/oauth2", true, "report_provider_auth_surface", true},
      {kClaudeLabel, "https://appleid.apple.com/auth/authorize", true, "debug_log", true},
      // Each provider's sign-in hosts are its own: a ChatGPT sign-in page in the Claude window
      // does not speak for Claude.
      {kClaudeLabel, "https://login.microsoftonline.com/", true, "debug_log", false},
      {kClaudeLabel, "https://auth.openai.com/log-in", true, "report_provider_auth_surface", false},
      {kClaudeLabel, "https://auth0.openai.com/u/login", true, "debug_log", false},
      {kChatgptLabel, "https://login.microsoftonline.com/", true, "report_provider_auth_surface", true},
      {kChatgptLabel, "https://auth.openai.com/log-in", true, "finish_provider_thread_import", false},
      {kChatgptLabel, "https://accounts.google.com/", true, "send_message_via_provider", false},
      {kChatgptLabel, "https://accounts.google.com/", false, "debug_log", false},
      {kChatgptLabel, "https://accounts.google.com.evil.net/", true, "debug_log", false},
      {kChatgptLabel, "https://google.com/", true, "debug_log", false},
  });
}

TEST(WindowRule, FixtureHostsReplaceTheShippedOnes) {
  ProviderHosts fixture;
  fixture.chatgpt = {"127.0.0.1:8443"};
  fixture.claude = {"127.0.0.1:8444"};
  fixture.chatgpt_sign_in = {"127.0.0.1:8445"};
  // Both providers share one sign-in host here, and the window's label still tells whose page it
  // is.
  fixture.claude_sign_in = {"127.0.0.1:8445"};
  fixture.schemes = {"http"};
  check_window_cases({
      {kChatgptLabel, "http://127.0.0.1:8443/c/1", true, "finish_provider_thread_import", true},
      {kChatgptLabel, "http://127.0.0.1:8444/", true, "finish_provider_thread_import", false},
      {kChatgptLabel, "http://127.0.0.1/", true, "debug_log", false},
      {kClaudeLabel, "http://127.0.0.1:8444/chat/x", true, "attach_provider_artifacts", true},
      {kClaudeLabel, "http://127.0.0.1:8445/login", true, "debug_log", true},
      {kClaudeLabel, "http://127.0.0.1:8445/login", true, "provider_import_failed", false},
      {kChatgptLabel, kChatgptUrl, true, "debug_log", false},
  }, fixture);
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Start-up opens the store beside the shown workspace: calls that need it wait, in order, and
// run when it is open; the ones that never reach it answer at once. Work handed to the store
// before the page's first call runs just before that call.
TEST(DispatchWhileTheStoreOpens, StoreCallsWaitInOrderOthersAnswer) {
  Harness h;
  // The folder need not exist, because the stubs never open a file; only the path made from it is
  // looked at.
  h.app.data_dir = "/nonexistent/orvanel-test";
  // From here on, calls that reach the store are held back instead of being run or refused.
  h.app.store_opening = true;
  auto list = h.call("list_cached_threads", Json::object());
  auto search = h.call("search_threads", Json{{"query", "ab"}, {"service", "chatgpt"}});
  auto pref = h.settle(h.call("get_preference", Json{{"key", "k"}}));
  auto log = h.call("debug_log", Json{{"message", "m"}});
  EXPECT_TRUE(pref->answered);
  EXPECT_TRUE(log->answered);
  EXPECT_FALSE(list->answered);
  EXPECT_FALSE(search->answered);
  // While the path is empty no body could open the store, which is why the held calls must not
  // have run yet.
  EXPECT_TRUE(h.app.database_path.empty());
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(std::count(h.ran.begin(), h.ran.end(), "list_cached_threads"), 0);
  }
  // Sets the database path and lets the waiting calls go in the order they came.
  // list_cached_threads is answered before this returns; search_threads is a task, so its answer
  // is waited for.
  open_waiting_store(h.app);
  EXPECT_EQ(h.app.database_path, std::filesystem::path("/nonexistent/orvanel-test/orvanel.sqlite"));
  EXPECT_TRUE(list->answered);
  EXPECT_TRUE(h.settle(search)->answered);
  {
    std::lock_guard lock(h.mu);
    // Gives the position in ran; a name that never ran would give the size of the list. Both calls
    // have been answered by now, so both have an entry.
    auto at = [&](const char* name) { return std::find(h.ran.begin(), h.ran.end(), name) - h.ran.begin(); };
    EXPECT_LT(at("list_cached_threads"), at("search_threads"));
  }
  // A hand-over set once the store is open waits for the page's next call that needs it.
  std::vector<std::string> order;
  h.app.before_first_store_call = [&] { order.push_back("handed over"); };
  (void)h.call("get_preference", Json{{"key", "k"}});
  // get_preference does not reach the store, so it must not set off the hand-over.
  EXPECT_TRUE(order.empty());
  auto later = h.call("list_cached_threads", Json::object());
  EXPECT_TRUE(later->answered);
  EXPECT_EQ(order, std::vector<std::string>{"handed over"});
  (void)h.call("list_cached_threads", Json::object());
  // The hand-over is used up by the first call that needs the store; a second such call does not
  // run it again.
  EXPECT_EQ(order.size(), 1u);
}

// Once the store can be read, the workspace's reads answer while its check still runs; a write
// waits, and so does every later call of the workspace, so they run in the order made. Reads
// of a provider window's page and writes from anywhere wait as before.
TEST(DispatchWhileTheStoreOpens, ReadsAnswerOnceReadableAndNothingOvertakesAWaitingWrite) {
  Harness h;
  h.app.data_dir = "/nonexistent/orvanel-test";
  h.app.store_opening = true;
  // Readable while still opening is the state in between: the check goes on, but the workspace's
  // reading commands may be answered from the file.
  h.app.store_readable = true;
  std::vector<std::string> order;
  h.app.before_first_store_call = [&] { order.push_back("handed over"); };
  (void)h.settle(h.call("get_preference", Json{{"key", "k"}}));
  EXPECT_TRUE(order.empty());
  auto list = h.call("list_cached_threads", Json::object());
  auto page = h.call("list_turn_page_for_thread", Json{{"threadId", "t"}, {"limit", 10}});
  EXPECT_TRUE(list->answered);
  EXPECT_TRUE(page->answered);
  // The first read sets off the hand-over even though the check is still running, and the second
  // read does not repeat it.
  EXPECT_EQ(order, std::vector<std::string>{"handed over"});
  auto import = h.call("finish_provider_thread_index", Json{{"service", "chatgpt"}, {"threads", Json::array()}},
                       kChatgptLabel, kChatgptUrl);
  auto search = h.settle(h.call("search_threads", Json{{"query", "ab"}, {"service", "chatgpt"}}));
  EXPECT_FALSE(import->answered);
  EXPECT_TRUE(search->answered);  // a provider page's write does not hold the workspace's reads
  // This write has to wait for the check. The list call after it would be answered at once on its
  // own, but it must wait too, or the page could read the old title after asking for the new one.
  auto rename = h.call("rename_thread", Json{{"threadId", "t"}, {"title", "New"}});
  auto after = h.call("list_cached_threads", Json::object());
  auto pref = h.settle(h.call("get_preference", Json{{"key", "k"}}));
  // Commands that never touch the store are not held behind the waiting write.
  EXPECT_TRUE(pref->answered);
  EXPECT_FALSE(rename->answered);
  EXPECT_FALSE(after->answered);
  // The reads above were answered although the app has no database path yet, so that path cannot
  // be used as a sign of what may already be read.
  EXPECT_TRUE(h.app.database_path.empty());
  open_waiting_store(h.app);
  // The state in between ends with the opening; from now on calls take the ordinary way.
  EXPECT_FALSE(h.app.store_readable);
  EXPECT_TRUE(import->answered);
  EXPECT_TRUE(rename->answered);
  EXPECT_TRUE(after->answered);
  std::lock_guard lock(h.mu);
  std::vector<std::string> ran(h.ran.begin(), h.ran.end());
  // get_preference runs on a pool thread and is not part of the order under test, so its entries
  // are removed before the comparison.
  ran.erase(std::remove(ran.begin(), ran.end(), "get_preference"), ran.end());
  // The three early reads come first, then the held calls in the order they were made: the
  // provider page's import, the rename, and the list call that had to stay behind it.
  EXPECT_EQ(ran, (std::vector<std::string>{"list_cached_threads", "list_turn_page_for_thread", "search_threads",
                                           "finish_provider_thread_index", "rename_thread", "list_cached_threads"}));
}

// A command the table marks as reading gets a reader's store, whose every connection SQLite
// refuses to write through: on the open store, and on the file start-up is still checking. A
// reading body bound on a row that says otherwise, or a row that says Reads bound with the
// app, is found by bodies_against_their_rows and dispatched as a writer: it waits for the check.
TEST(DispatchWhileTheStoreOpens, AReadingCommandsConnectionRefusesAWrite) {
  testing::ScratchDir dir;
  // A real store with one thread is needed here, as the refusal must come from SQLite and not from
  // a stub.
  ASSERT_TRUE(open_local_store(dir.path).ok());
  ASSERT_TRUE(create_local_thread(local_store_path(dir.path), "chatgpt", std::string("Kept"), std::nullopt).ok());
  BodyTable bodies;
  bodies["list_cached_threads"] = [](const ReadStore& store, const CallOrigin&, const Args&) -> Result<Json> {
    auto db = store.open();
    if (!db) return db_fail(db.error());
    // If the connection allowed writing, this would change the thread's title and the body would
    // answer "wrote"; the checks below look at both.
    auto wrote = db->exec("UPDATE threads SET title = 'Changed'");
    if (!wrote) return fail(db_error_text(wrote.error()));
    return Json("wrote");
  };
  bodies["get_preference"] = bodies["list_cached_threads"];  // a reader on a row that says None
  bodies["list_sync_audits"] = [](App&, const CallOrigin&, const Args&) { return Result<Json>(Json("app")); };
  EXPECT_EQ(bodies_against_their_rows(bodies), (std::vector<std::string>{"get_preference", "list_sync_audits"}));
  // The reader on the None row has served its purpose. The app body on the Reads row stays in, to
  // show how such a mismatch is dispatched.
  bodies.erase("get_preference");
  Harness h(bodies);
  h.app.data_dir = dir.path;
  h.app.store_opening = true;
  h.app.store_readable = true;
  // The store is readable but its check is not finished, so this body reads the file that start-up
  // is still checking.
  auto early = h.call("list_cached_threads", Json::object());
  auto app_body = h.call("list_sync_audits", Json{{"threadId", "t"}});
  ASSERT_TRUE(early->answered);
  EXPECT_FALSE(early->ok);
  // SQLite's error for a write through a read-only connection contains the word "readonly", which
  // separates this refusal from a failure to open the file.
  EXPECT_NE(early->value.get<std::string>().find("readonly"), std::string::npos) << early->value.dump();
  EXPECT_FALSE(app_body->answered) << "a body with the app waits for the store's check";
  open_waiting_store(h.app);
  EXPECT_TRUE(app_body->answered);
  // The same body again, now on the opened store: finishing the check must not give a reader a
  // connection that can write.
  auto opened = h.call("list_cached_threads", Json::object());
  ASSERT_TRUE(opened->answered);
  EXPECT_FALSE(opened->ok);
  EXPECT_NE(opened->value.get<std::string>().find("readonly"), std::string::npos) << opened->value.dump();
  auto threads = list_cached_threads(h.app.database_path);
  ASSERT_TRUE(threads.ok());
  ASSERT_EQ(threads->size(), 1u);
  // Read back directly, without a command: neither attempt changed the title.
  EXPECT_EQ((*threads)[0].title, "Kept");
}

// The command table says which commands only read the store and which never reach it; any
// other command counts as writing.
TEST(DispatchWhileTheStoreOpens, TheTableSaysWhatEachCommandDoesWithTheStore) {
  // A choice of rows for each kind of access, not the full table. validate_retry_turn counts as
  // writing although its name sounds like a check, so such a row must not be set by its name.
  const std::vector<std::pair<const char*, StoreAccess>> cases = {
      {"list_cached_threads", StoreAccess::Reads},       {"list_turn_page_for_thread", StoreAccess::Reads},
      {"search_threads", StoreAccess::Reads},            {"find_turns_in_thread", StoreAccess::Reads},
      {"list_memories", StoreAccess::Reads},             {"list_failed_turn_ids", StoreAccess::Reads},
      {"get_preference", StoreAccess::None},             {"save_preference", StoreAccess::None},
      {"quit_app", StoreAccess::None},                   {"rename_thread", StoreAccess::Writes},
      {"append_local_turn", StoreAccess::Writes},        {"validate_retry_turn", StoreAccess::Writes},
      {"finish_provider_thread_import", StoreAccess::Writes}, {"dismiss_memory_suggestion", StoreAccess::Writes},
  };
  for (const auto& [name, access] : cases) {
    const CommandSpec* spec = find_command(name);
    // Ends the test on a name the table does not have, because the next line reads through the
    // pointer.
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->store, access) << name;
  }
}

// A store with one thread of desserts, and the dispatcher of the real data commands.
class SearchBesideTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_local_store(dir_.path).ok());
    BodyTable bodies;
    bind_core_data(bodies);
    // A table that is not empty turns the recording stubs off, so the real data bodies answer and
    // ran stays empty in these tests.
    harness_ = std::make_unique<Harness>(bodies);
    ASSERT_TRUE(set_app_data_dir(harness_->app, dir_.path));
    auto thread = create_local_thread(harness_->app.database_path, "chatgpt", std::string("Desserts"), std::nullopt);
    ASSERT_TRUE(thread.ok()) << thread.error();
    thread_id_ = thread->id;
  }
  // The hook is global and refers to a test's local variables, so it is cleared here as well, in
  // case a failed assertion ended the test before it did so itself.
  void TearDown() override { set_before_search_for_tests(nullptr); }

  // Declared before the harness and so destroyed after it: the dispatcher finishes its tasks while
  // the store's folder still exists.
  testing::ScratchDir dir_;
  std::unique_ptr<Harness> harness_;
  std::string thread_id_;
};

// The sidebar's search runs beside the window, and the window's newer search drops the older
// one: held on its own thread, the older search leaves the window free to dispatch the newer,
// which answers its rows; the older then answers that it was stopped, never its rows.
TEST_F(SearchBesideTheWindow, ANewerSearchOfTheWindowDropsTheOlderOne) {
  Harness& h = *harness_;
  // The turns share "apple" and differ in the last word, so each query matches one turn only and
  // the newer answer cannot be mistaken for the older one's.
  for (const char* text : {"an apple pie", "an apple tart"}) {
    ASSERT_TRUE(append_local_turn(h.app.database_path, thread_id_, "user", text, std::nullopt, std::nullopt,
                                  std::nullopt).ok());
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  // Runs on the thread of the search and is told its query. Holding just "apple pie" lets the
  // newer search go through the same hook without stopping.
  set_before_search_for_tests([&](const std::string& query) {
    if (query != "apple pie") return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    // A guard only: the test releases it once the newer search has answered.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  });
  auto older = h.call("search_threads", Json{{"query", "apple pie"}, {"service", "chatgpt"}});
  {
    std::unique_lock lock(mu);
    // The newer search must not be sent before the older one has really reached the hook;
    // otherwise the test could pass without two searches ever being under way together.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  EXPECT_FALSE(older->answered) << "the window waited for the search";
  // Settled while the older search is still held, which shows that the newer one does not wait for
  // it to end.
  auto newer = h.settle(h.call("search_threads", Json{{"query", "apple tart"}, {"service", "chatgpt"}}));
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the held search cannot check the flag and then miss the wake-up that
    // follows.
    released = true;
  }
  cv.notify_all();
  h.settle(older);
  // Cleared only after the older search has answered, and before the variables the hook refers to
  // go out of scope.
  set_before_search_for_tests(nullptr);
  ASSERT_TRUE(newer->ok) << newer->value;
  ASSERT_EQ(newer->value.size(), 1u);
  EXPECT_EQ(newer->value[0]["snippet"], "an apple tart");
  EXPECT_FALSE(older->ok);
  // The older search had a matching row to give, so this fixed text shows that it was dropped and
  // did not simply find nothing.
  EXPECT_EQ(older->value, kSearchStopped);
}


// A search is the user's own request: it runs at the priority of the window that asked for it,
// both its CPU and its disk share, not at the background upkeeps' lowest.
TEST_F(SearchBesideTheWindow, ASearchRunsAtTheWindowsPriority) {
  Harness& h = *harness_;
  auto own_priority = [] {
    // Linux keeps the nice value and the disk priority per thread, so the thread's own id is asked
    // for; the process id would describe the main thread wherever this runs.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    // Called by number because the C library offers no function for it.
    const long io = ::syscall(SYS_ioprio_get, 1, static_cast<int>(tid));
    return std::pair<int, long>(nice, io);
  };
  std::mutex mu;
  // Stays empty if the hook never runs, so a search that bypassed it fails the check below instead
  // of comparing made-up values.
  std::optional<std::pair<int, long>> searched;
  set_before_search_for_tests([&](const std::string&) {
    std::lock_guard lock(mu);
    // Measured inside the hook, that is, on the thread the search runs on.
    searched = own_priority();
  });
  auto search = h.settle(h.call("search_threads", Json{{"query", "dessert"}, {"service", "chatgpt"}}));
  set_before_search_for_tests(nullptr);
  ASSERT_TRUE(search->ok) << search->value;
  std::lock_guard lock(mu);
  ASSERT_TRUE(searched.has_value());
  // The test's thread made the call and so plays the window's part; both values of the pair, CPU
  // and disk, have to agree with its own.
  EXPECT_EQ(*searched, own_priority());
}

}  // namespace
}  // namespace orv
