// The WebKitGTK platform against real web views under a display: the app scheme with its
// security policy, page calls and their caller identity, events, isolation of other origins,
// window handling, downloads, website data and the event loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/gtk/gtk_platform.hpp"
#include "platform/tests/gtk_test_loop.hpp"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// Set by main before the tests run. Website data, downloads, the stub handler and the redirected
// home directories lie under it, and main removes the whole tree at the end.
std::string g_scratch;
// Path of this test binary, which the single-instance test starts a second time with other
// arguments.
std::string g_self;

// The environment variable wins. Without it the directory is derived from the path the compiler
// was given for this source, so a relative path there works just from the matching working
// directory.
std::string fixtures() {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  if (src) return std::string(src) + "/platform/tests/fixtures";
  return (fs::path(__FILE__).parent_path() / "fixtures").string();
}

// A file that cannot be opened reads as an empty text, not as an error; callers that must tell the
// two apart check for the file themselves.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using gtk_test::pump_until;

// The same members, in any order: under the app page's painting policy the engine hands an
// evaluated object back with its keys in another order than the page built it with.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Keeps the loop running for a fixed time, for checks that something does not happen. The clock
// counts microseconds, so 300 ms is 300000. pump_until gets a second more than that, so the
// condition ends the wait and not its timeout.
void pump_for(int ms) {
  gint64 until = g_get_monotonic_time() + gint64(ms) * 1000;
  pump_until([&] { return g_get_monotonic_time() >= until; }, ms + 1000);
}

// A small HTTP server on two loopback ports (two origins), serving the remote fixtures.
struct FixtureServer {
  // The server owns this reference and drops it in the destructor.
  GSocketService* service = nullptr;
  int port_a = 0;
  int port_b = 0;
  std::string root;

  // Both ports are bound before the service starts, so the addresses are known when the
  // constructor returns. Requests are served on up to eight worker threads, which read `root` and
  // change nothing in the server.
  explicit FixtureServer(std::string dir) : root(std::move(dir)) {
    service = g_threaded_socket_service_new(8);
    port_a = listen_on_loopback();
    port_b = listen_on_loopback();
    g_signal_connect(service, "run", G_CALLBACK(&FixtureServer::serve), this);
    g_socket_service_start(service);
  }
  // Accepting stops first, then the listening sockets close, and the service itself is released
  // last because both steps still need it.
  ~FixtureServer() {
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_object_unref(service);
  }
  // Binds port 0, so the system picks a free port and parallel runs do not collide; the effective
  // address tells which one it was. Returns 0 when the binding fails. A second port is enough for
  // a second origin, since the port is part of the origin.
  int listen_on_loopback() {
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
    GSocketAddress* effective = nullptr;
    g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM,
                                  G_SOCKET_PROTOCOL_TCP, nullptr, &effective, nullptr);
    int port = effective ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective)) : 0;
    if (effective) g_object_unref(effective);
    g_object_unref(addr);
    g_object_unref(lo);
    return port;
  }
  std::string base(int port) const { return "http://127.0.0.1:" + std::to_string(port); }

  // Handles one connection on a worker thread: reads the request head, maps its path to a file
  // under `root`, writes one response and closes. Returning TRUE tells the service that the
  // connection has been dealt with.
  static gboolean serve(GThreadedSocketService*, GSocketConnection* conn, GObject*, gpointer p) {
    auto* self = static_cast<FixtureServer*>(p);
    // Seconds. A connection on which the browser sends nothing would otherwise keep its worker
    // blocked in the read below.
    g_socket_set_timeout(g_socket_connection_get_socket(conn), 5);
    GDataInputStream* in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
    std::string request_line;
    // Reads up to the blank line that ends the head, keeping the first line alone. The bound of
    // 100 lines ends the loop for a head that never finishes.
    for (int i = 0; i < 100; ++i) {
      gsize n = 0;
      char* line = g_data_input_stream_read_line(in, &n, nullptr, nullptr);
      // Null means the stream ended or failed; what was read so far is used, and an empty request
      // line leads to a 404.
      if (!line) break;
      std::string l(line);
      g_free(line);
      // The reader splits at the line feed, so the carriage return of an HTTP line is still there.
      // Without this the blank line would not look empty.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (i == 0) request_line = l;
      if (l.empty()) break;
    }
    std::string path;
    if (request_line.rfind("GET /", 0) == 0) {
      // For "GET /provider.html?other=4001 HTTP/1.1" the first cut runs from position 5 to the
      // next space and gives "provider.html?other=4001"; the second drops the query and leaves
      // "provider.html". Queries thus make addresses distinct without needing further files.
      path = request_line.substr(5, request_line.find(' ', 5) - 5);
      path = path.substr(0, path.find('?'));
    }
    std::string status = "200 OK", type = "text/html; charset=utf-8", extra, body;
    // An empty path, one with ".." in it, or one that is no regular file gets the 404.
    if (path.empty() || path.find("..") != std::string::npos ||
        !fs::is_regular_file(self->root + "/" + path)) {
      status = "404 Not Found";
      body = "missing";
    } else {
      body = read_file(self->root + "/" + path);
      // Text files are sent as attachments, which makes the web view download them instead of
      // showing them. The name in the header differs from the requested one, so a test can tell
      // which of the two was suggested.
      if (path.size() > 4 && path.substr(path.size() - 4) == ".txt") {
        type = "text/plain";
        extra = "Content-Disposition: attachment; filename=\"report.txt\"\r\n";
      }
    }
    // "no-store" keeps a repeated load from being answered out of the cache, and "close" matches
    // the one response per connection.
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                       "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
    std::string all = head + body;
    g_output_stream_write_all(out, all.data(), all.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    g_object_unref(in);
    return TRUE;
  }
};

// What the call handler saw of one call, without its reply: the record can be kept for the whole
// suite without holding a call open.
struct Recorded {
  std::string command;
  Json args;
  CallOrigin from;
};

// Inline scripts are not allowed by this policy, which the first test relies on, while script
// files from the app's own origin are.
const char* kCsp = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:";
// Holds a three-byte UTF-8 character, quotes and angle brackets, so that an escaping step lost or
// doubled between the handler and the page changes the text.
const char* kFailText = "that went wrong: \xE2\x9C\x97 \"quoted\" <tag>";

// One platform, one server and one set of records serve every test of the suite. Windows left open
// stay for the next test: several use "main" and open it if it is missing, so they also run alone.
// Records pile up across tests, which is why tests compare counts with an earlier reading or use
// command names of their own.
class GtkPlatformTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<GtkPlatform> P;
  static inline std::unique_ptr<FixtureServer> server;
  // Guards `calls` and `asset_paths`, which the platform's handlers fill and the tests read.
  static inline std::mutex mutex;
  static inline std::vector<Recorded> calls;
  static inline std::vector<std::string> asset_paths;
  // Finished loads by window label. The counts are never reset, so a wait compares with the count
  // it started from.
  static inline std::map<std::string, int> loads_finished;

  // Creates the platform and the server, then installs the asset and call handlers, so both are in
  // place before the first test opens a window.
  static void SetUpTestSuite() {
    GtkPlatformOptions o;
    o.application_id = "com.orvanel.test.shared";
    o.single_instance = false;
    o.website_data_dir = g_scratch + "/webview";
    auto made = GtkPlatform::create(o);
    ASSERT_TRUE(made.ok()) << made.error();
    P = std::move(made.value());
    server = std::make_unique<FixtureServer>(fixtures() + "/remote");
    P->set_asset_handler([](const std::string& path) -> std::optional<AssetResponse> {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the file is looked up, so asset_count also counts requests that end up
        // refused. A count that did not move therefore means the request never got as far as this
        // handler.
        asset_paths.push_back(path);
      }
      std::string file = fixtures() + "/app/" + path;
      // No value stands for "no such file"; paths with ".." are treated the same way.
      if (path.find("..") != std::string::npos || !fs::is_regular_file(file)) return std::nullopt;
      AssetResponse r;
      // The length is compared first, since a path shorter than the extension would make the
      // subtraction wrap around.
      auto ends = [&](const char* ext) {
        return path.size() >= strlen(ext) && path.compare(path.size() - strlen(ext), strlen(ext), ext) == 0;
      };
      r.content_type = ends(".js") ? "text/javascript" : ends(".css") ? "text/css" : "text/html";
      r.body = read_file(file);
      r.headers.push_back({"Content-Security-Policy", kCsp});
      return r;
    });
    P->set_call_handler([](PageCall call) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the reply is given, so a test that has seen the answer will find the
        // call here.
        calls.push_back({call.command, call.args, call.from});
      }
      if (call.command == "echo") {
        call.reply.resolve(Json{{"args", call.args},
                                {"label", call.from.window_label},
                                {"top", call.from.top_frame},
                                {"url", call.from.url},
                                {"origin", call.from.origin}});
      } else if (call.command == "size") {
        // Answers with the length alone, so a call of several megabytes is not sent back as well.
        call.reply.resolve(call.args.value("s", std::string()).size());
      } else if (call.command == "fail") {
        call.reply.reject(kFailText);
      } else if (call.command == "later") {
        // Answered from another thread, after an event: the page must see the event first.
        std::thread([label = call.from.window_label, reply = call.reply] {
          (void)P->emit(label, "before-answer", Json::object());
          reply.resolve("late");
        }).detach();
      } else {
        // Every other command is answered with null. Tests of odd command names use this: null
        // shows that the name was not taken for "echo", which answers with an object.
        call.reply.resolve(nullptr);
      }
    });
  }
  static void TearDownTestSuite() {
    // The platform goes before the server, so no web view is left that could still be loading from
    // it.
    P.reset();
    server.reset();
  }

  // Returns copies made under the lock. Names are compared as whole strings, so one with a NUL
  // inside does not match its first part.
  static std::vector<Recorded> calls_named(const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Recorded> out;
    for (auto& c : calls)
      if (c.command == command) out.push_back(c);
    return out;
  }
  static int asset_count(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count(asset_paths.begin(), asset_paths.end(), path));
  }

  // Creates the window and runs the loop until its first load has finished. The load handler is
  // set after the window exists, which is early enough because the loop does not turn in between.
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  static void open(WindowOptions o) {
    std::string label = o.label;
    ASSERT_TRUE(P->create_window(o).ok());
    P->set_page_load_handler(label, [](const std::string& l, PageLoadKind kind, const std::string&) {
      if (kind == PageLoadKind::Finished) loads_finished[l]++;
    });
    // A label used before keeps its old count, so the wait is for one more than that and not for a
    // non-zero count.
    int before = loads_finished[label];
    ASSERT_TRUE(pump_until([&] { return loads_finished[label] > before; })) << "no load of " << label;
  }
  static void open_app(const std::string& label, bool visible = true,
                       std::vector<std::string> init = {}) {
    WindowOptions o;
    o.label = label;
    o.url = "index.html";
    o.app_page = true;
    o.title = "Test " + label;
    o.inner_size = Size{800, 600};
    o.visible = visible;
    o.init_scripts = std::move(init);
    open(o);
  }

  // An app page and, in the same turn of the loop, a web page beside it; neither load waited for.
  static bool open_app_and_web_page(const std::string& app_label, const std::string& web_label,
                                    const std::string& url) {
    WindowOptions app;
    app.label = app_label;
    app.url = "index.html";
    app.app_page = true;
    app.visible = false;
    WindowOptions web;
    web.label = web_label;
    web.url = url;
    web.visible = false;
    // The app window has to come first: the web page is held back for an app load already on its
    // way. If the first creation fails, the second is not tried.
    return P->create_window(app).ok() && P->create_window(web).ok();
  }

  // Folds a missing answer into an ordinary failure, so tests deal with one kind of result.
  static Result<Json> eval(const std::string& label, const std::string& script) {
    auto got = gtk_test::evaluate(*P, label, script);
    if (!got) return fail("evaluation timed out");
    return std::move(*got);
  }

  // Evaluates a promise expression in the page and waits for what it settles to:
  // {"ok": true, "v": value} or {"ok": false, "m": error message}.
  static Json settle(const std::string& label, const std::string& promise, int timeout_ms = 20000) {
    // Every use gets a page variable of its own, so a promise that settles after its wait was
    // given up cannot be taken for a later one's result.
    static int counter = 0;
    std::string slot = "window.__settled" + std::to_string(++counter);
    // The expression is evaluated inside then(), so one that throws at once ends up as a rejection
    // too. An undefined value is stored as null to survive JSON. For an error object the message
    // is kept; a plain text has no `message` and is kept as it is.
    std::string script = "Promise.resolve().then(() => (" + promise + ")).then(v => { " + slot +
                         " = {ok: true, v: v === undefined ? null : v}; }, e => { " + slot +
                         " = {ok: false, m: String(e && e.message !== undefined ? e.message : e)}; }); 0";
    if (!P->eval_script(label, script).ok()) return Json("no window");
    Json out = nullptr;
    pump_until(
        [&] {
          // Each poll is itself an evaluation that runs the loop. The pause of 20 ms after an
          // empty poll lets the page work between questions.
          auto r = eval(label, slot + " === undefined ? null : " + slot);
          if (r.ok() && !r->is_null()) out = *r;
          if (out.is_null()) pump_for(20);
          return !out.is_null();
        },
        timeout_ms);
    // Still null when the time ran out. Looking up "ok" or "v" in it gives null again, so a test
    // that expects a null value has to check "ok" first.
    return out;
  }
};

TEST_F(GtkPlatformTest, AppPageRunsUnderItsPolicyAndCallsResolveAndReject) {
  // Two init scripts, the second building on the first: it would throw if they ran in the other
  // order, and the page reports the order it found.
  open_app("main", true, {"window.initOrder = ['first'];", "window.initOrder.push('second');"});

  // Collects in one evaluation what the page noted while loading. `typeof` turns a variable that
  // was never set into the text "undefined", which can be compared.
  auto page = eval("main", "({inline: typeof window.inlineRan, external: window.externalRan === true,"
                           " internals: window.pageSawInternals, order: window.initOrderSeenByPage,"
                           " title: document.title})");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ((*page)["inline"], "undefined") << "the policy must stop inline scripts";
  EXPECT_EQ((*page)["external"], true);
  EXPECT_EQ((*page)["internals"], true);
  EXPECT_EQ((*page)["order"], Json::array({"first", "second"}));
  EXPECT_EQ((*page)["title"], "orvanel-app-marker");
  EXPECT_EQ(*P->current_url("main"), "orvanel://app/index.html");

  // The escape is resolved by the page's JavaScript, so a real é crosses over and must arrive as
  // the UTF-8 bytes C3 A9.
  Json ok = settle("main", "window.__ORVANEL_INTERNALS__.invoke('echo', {a: 1, s: 'x\\u00e9'})");
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(unordered(ok["v"]["args"]), unordered(Json{{"a", 1}, {"s", "x\xC3\xA9"}}));
  EXPECT_EQ(ok["v"]["label"], "main");
  EXPECT_EQ(ok["v"]["top"], true);
  EXPECT_EQ(ok["v"]["url"], "orvanel://app/index.html");
  EXPECT_EQ(ok["v"]["origin"], "orvanel://app");

  Json bad = settle("main", "window.__ORVANEL_INTERNALS__.invoke('fail', {})");
  EXPECT_EQ(unordered(bad), unordered(Json{{"ok", false}, {"m", kFailText}}));
  // A refusal is the error text itself, not an Error object, for page scripts and the page alike.
  Json kind = settle("main", "window.__ORVANEL_INTERNALS__.invoke('fail', {}).then(() => 'resolved',"
                             " e => [typeof e, e instanceof Error, String(e)])");
  EXPECT_EQ(kind["v"], Json::array({"string", false, kFailText}));
  Json refused = settle("main", "window.__ORVANEL_INTERNALS__.invoke('').catch(e => typeof e)");
  EXPECT_EQ(refused["v"], "string");

  // The handler emits an event and then resolves, both from a second thread. `true` in the answer
  // means the page's listener had run by the time the promise resolved.
  Json late = settle("main", "window.__ORVANEL_INTERNALS__.invoke('later').then(v => [v, window.sawBefore === true])");
  EXPECT_EQ(late["v"], Json::array({"late", true}));

  // Events from another thread arrive in the order they were emitted.
  std::thread([] {
    // The join blocks the thread that runs the loop, so these calls can return just because emit
    // does not wait for the loop. Delivery happens later, while settle below pumps.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(P->emit("main", "tick", Json{{"n", i}}).ok());
  }).join();
  // Polls until at least 20 events are in. The whole list is then compared, so a lost, doubled or
  // swapped event shows up.
  Json got = settle("main", "new Promise(r => { const t = () => window.received.length >= 20 ? r(window.received) : setTimeout(t, 10); t(); })");
  Json want = Json::array();
  for (int i = 0; i < 20; ++i) want.push_back(Json::array({"tick", i}));
  EXPECT_EQ(got["v"], want);
  EXPECT_FALSE(P->emit("nobody", "tick", Json::object()).ok());

  // A multi-megabyte call that is well formed goes through.
  Json big = settle("main", "window.__ORVANEL_INTERNALS__.invoke('size', {s: 'a'.repeat(5000000)})");
  EXPECT_EQ(big["v"], 5000000);

  // An exception in the script comes back as a failed result, not as a value.
  auto script_error = eval("main", "throw new Error('boom')");
  EXPECT_FALSE(script_error.ok());
}

// Posts messages straight to the relay, past the checks in the page's own invoke function, and
// expects an error answer to each instead of silence.
TEST_F(GtkPlatformTest, MalformedMessagesGetAnErrorAnswer) {
  if (!P->has_window("main")) open_app("main");
  // Raw messages as a page script could post them, each answered through the relay.
  const std::string post = R"((msg) => new Promise(r => {
      addEventListener('message', function h(e) {
        if (e.source === window && e.data && e.data.__orvanel === 'answer' && e.data.id === msg.id) {
          removeEventListener('message', h); r(e.data); }
      });
      msg.__orvanel = 'call';
      postMessage(msg, '*');
    }))";
  // The messages are JavaScript, built in the page where they are large. m6 is a 6 MB text whose
  // string is never closed. m7 is both unclosed and too deep, and must be reported as too deep, so
  // nesting is judged ahead of validity. m8 is 65 MiB of spaces, 68157440 bytes, refused for its
  // size.
  struct Case {
    const char* message;
    const char* error;
  } cases[] = {
      {"{id: 'm1', cmd: 42, args: '{}'}", "malformed page call: \"cmd\" is not a text"},
      {"{id: 'm2', cmd: 'echo'}", "malformed page call: \"args\" is not a text"},
      {"{id: 'm3', cmd: '', args: '{}'}", "malformed page call: the command name is empty"},
      {"{id: 'm4', cmd: 'echo', args: 'not json'}", "page call arguments are not valid JSON"},
      {"{id: 'm5', cmd: 'echo', args: '[1, 2]'}", "page call arguments must be a JSON object"},
      {"{id: 'm6', cmd: 'echo', args: '{\"x\": \"' + 'a'.repeat(6000000)}",
       "page call arguments are not valid JSON"},
      {"{id: 'm7', cmd: 'echo', args: '['.repeat(100000)}", "page call arguments are nested too deeply"},
      {"{id: 'm8', cmd: 'echo', args: ' '.repeat(65 * 1024 * 1024)}", "page call too large"},
      {"{id: 'm9', cmd: 'echo', args: {}}", "malformed page call: \"args\" is not a text"},
  };
  for (auto& c : cases) {
    Json answer = settle("main", "(" + post + ")(" + c.message + ")");
    // Two levels of "ok": the outer says that an answer came at all, the inner one is the relay's
    // verdict on the call.
    ASSERT_EQ(answer["ok"], true) << c.message;
    EXPECT_EQ(answer["v"]["ok"], false) << c.message;
    EXPECT_EQ(answer["v"]["error"], c.error) << c.message;
  }
  // Page-side refusals never leave the page.
  EXPECT_EQ(settle("main", "window.__ORVANEL_INTERNALS__.invoke(7)")["m"],
            "the command name must be a non-empty text");
  // An object that contains itself cannot be written as JSON, so the promise has to reject.
  EXPECT_EQ(settle("main", "(() => { const a = {}; a.a = a; return window.__ORVANEL_INTERNALS__.invoke('echo', a); })()")["ok"],
            false);
  // A name with a NUL inside is that whole name, not the part before the NUL.
  Json nul = settle("main", "window.__ORVANEL_INTERNALS__.invoke('echo\\u0000x', {})");
  // Checked first, because a settle that timed out would also show a null "v".
  ASSERT_EQ(nul["ok"], true);
  EXPECT_TRUE(nul["v"].is_null()) << nul.dump();
  // The length is given because a literal alone would end at the NUL: e, c, h, o, NUL and x make
  // six.
  EXPECT_EQ(calls_named(std::string("echo\0x", 6)).size(), 1u);
  // So is a name with a line break, and arguments holding line breaks are those arguments.
  Json lines = settle("main", "window.__ORVANEL_INTERNALS__.invoke('echo\\nquit_app', {})");
  ASSERT_EQ(lines["ok"], true) << lines.dump();
  // Null means the echo branch was not taken, so the name was not cut at the line break; the two
  // counts below show that it arrived in one piece and that its second half was not run as a
  // command.
  EXPECT_TRUE(lines["v"].is_null()) << lines.dump();
  EXPECT_EQ(calls_named("echo\nquit_app").size(), 1u);
  EXPECT_TRUE(calls_named("quit_app").empty());
  Json broken = settle("main", "window.__ORVANEL_INTERNALS__.invoke('echo', {s: 'x\\n\\n'})");
  EXPECT_EQ(broken["v"]["args"], Json({{"s", "x\n\n"}})) << broken.dump();
  // And the bridge still works.
  EXPECT_EQ(settle("main", "window.__ORVANEL_INTERNALS__.invoke('echo', {})")["v"]["label"], "main");
}

// Scripts of the page's world at document start may run before the relay's world listens.
TEST_F(GtkPlatformTest, CallsMadeAtDocumentStartAreAnswered) {
  // The init script makes three calls before the page's own content exists. Each outcome is turned
  // into a text, refusals included, so a call that went wrong is readable in the failure message.
  // The expected address shows that the caller's URL is already right that early.
  open_app("early", false,
           {"window.early = [1, 2, 3].map(n => window.__ORVANEL_INTERNALS__.invoke('echo', {n})"
            ".then(v => v.args.n + ' ' + v.url, e => 'refused: ' + e));"});
  // Promise.all keeps the order of the calls whatever the order of the answers.
  Json got = settle("early", "Promise.all(window.early)", 10000);
  EXPECT_EQ(got["v"], Json::array({"1 orvanel://app/index.html", "2 orvanel://app/index.html",
                                   "3 orvanel://app/index.html"}))
      << got.dump();
  EXPECT_TRUE(P->close_window("early").ok());
}

// Opens a web page from one port and tells it the other port, so that it has a frame of a foreign
// origin. The page may call and is labelled with its own window and origin; the frame may not, and
// the app's files stay out of reach for both.
TEST_F(GtkPlatformTest, OtherOriginsAreLabelledAndFramesCannotCall) {
  if (!P->has_window("main")) open_app("main");
  // Earlier tests may have requested the file, so the check further down compares with this count
  // instead of zero.
  int pixel_requests = asset_count("pixel.png");
  std::vector<NavigationRequest> navigations;
  WindowOptions o;
  o.label = "provider";
  o.url = server->base(server->port_a) + "/provider.html?other=" + std::to_string(server->port_b);
  o.visible = false;
  o.user_agent = "OrvanelTest/1.0";
  ASSERT_TRUE(P->create_window(o).ok());
  P->set_navigation_handler("provider", [&](const std::string&, const NavigationRequest& r) {
    navigations.push_back(r);
    // Refuses addresses containing "blocked" and lets the rest through, the frame's included.
    // Requests are noted either way.
    return r.url.find("blocked") == std::string::npos;
  });
  P->set_page_load_handler("provider", [](const std::string& l, PageLoadKind kind, const std::string&) {
    if (kind == PageLoadKind::Finished) loads_finished[l]++;
  });
  ASSERT_TRUE(pump_until([] { return loads_finished["provider"] > 0; }));

  // The frame's findings arrive in the page at some later moment, so the promise looks for them
  // every 20 ms.
  Json report = settle("provider", "new Promise(r => { const t = () => window.frameReport ? r(window.frameReport) : setTimeout(t, 20); t(); })");
  ASSERT_EQ(report["ok"], true) << report.dump();
  EXPECT_EQ(report["v"]["internals"], "undefined");
  EXPECT_EQ(report["v"]["webkit"], "undefined");
  EXPECT_EQ(report["v"]["direct"], "threw");
  EXPECT_EQ(report["v"]["parent"], "threw");
  EXPECT_EQ(report["v"]["event"], "threw");

  Json img = settle("provider", "new Promise(r => { const t = () => window.imgResult ? r(window.imgResult) : setTimeout(t, 20); t(); })");
  // The failed image is the page's side of it; the unchanged pixel.png count below is the other
  // side.
  EXPECT_EQ(img["v"], "error");

  // A call of the provider page arrives with its own label and origin.
  Json echo = settle("provider", "window.__ORVANEL_INTERNALS__.invoke('echo', {})");
  EXPECT_EQ(echo["v"]["label"], "provider");
  EXPECT_EQ(echo["v"]["origin"], server->base(server->port_a));
  EXPECT_EQ(echo["v"]["url"], o.url);
  Json ua = eval("provider", "navigator.userAgent").value();
  EXPECT_EQ(ua, "OrvanelTest/1.0");

  // Nothing from the frame ever reached the handler.
  EXPECT_TRUE(calls_named("from-frame").empty());
  EXPECT_TRUE(calls_named("from-frame-direct").empty());
  EXPECT_TRUE(calls_named("from-frame-parent").empty());
  EXPECT_TRUE(calls_named("from-frame-event").empty());
  EXPECT_EQ(asset_count("pixel.png"), pixel_requests);

  // The navigation handler saw the page and its frame, and can refuse.
  bool saw_frame = false;
  for (auto& n : navigations)
    if (n.url.find("/frame.html") != std::string::npos) saw_frame = true;
  EXPECT_TRUE(saw_frame);
  ASSERT_TRUE(P->eval_script("provider", "location.href = '/blocked.html'").ok());
  pump_until([&] { return !navigations.empty() && navigations.back().url.find("blocked") != std::string::npos; });
  // The refusal has been given by now. The extra time would let a load that went ahead all the
  // same show in the address.
  pump_for(200);
  EXPECT_EQ(*P->current_url("provider"), o.url);

  // Even a direct load of the app's files in a provider window gets nothing.
  int index_requests = asset_count("index.html");
  int loads = loads_finished["provider"];
  ASSERT_TRUE(P->navigate("provider", "orvanel://app/index.html").ok());
  // The outcome of the wait is not asserted: what counts is that no file was requested and that
  // the marker of the app's page is absent.
  pump_until([&] { return loads_finished["provider"] > loads; });
  EXPECT_EQ(asset_count("index.html"), index_requests);
  auto html = eval("provider", "document.documentElement.outerHTML");
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->get<std::string>().find("orvanel-app-marker"), std::string::npos);
  EXPECT_TRUE(P->close_window("provider").ok());
}

// Closes two windows the way a user would. One handler prevents the close and hides its window,
// the other does nothing, so the difference comes from `prevent_close` alone.
TEST_F(GtkPlatformTest, PreventedCloseHidesAndPlainCloseDestroys) {
  open_app("keep");
  open_app("gone");
  std::vector<WindowEventKind> keep_events, gone_events;
  P->set_window_event_handler("keep", [&](const std::string& label, WindowEvent& ev) {
    keep_events.push_back(ev.kind);
    if (ev.kind == WindowEventKind::CloseRequested) {
      ev.prevent_close = true;
      EXPECT_TRUE(P->hide_window(label).ok());
    }
  });
  P->set_window_event_handler("gone", [&](const std::string&, WindowEvent& ev) { gone_events.push_back(ev.kind); });
  // GTK ignores gtk_window_close on a window that is not realized yet, so the closes below wait
  // for that.
  pump_until([] { return gtk_widget_get_realized(gtk_widget_get_toplevel(GTK_WIDGET(P->web_view("keep")))) &&
                         gtk_widget_get_realized(gtk_widget_get_toplevel(GTK_WIDGET(P->web_view("gone")))); });

  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(P->web_view("keep")))));
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(P->web_view("gone")))));
  ASSERT_TRUE(pump_until([&] { return !P->has_window("gone"); }));
  // Time for a repeated close request or destroy event to turn up; the counts of exactly one
  // depend on it.
  pump_for(100);

  EXPECT_TRUE(P->has_window("keep"));
  EXPECT_EQ(*P->is_visible("keep"), false);
  EXPECT_EQ(std::count(keep_events.begin(), keep_events.end(), WindowEventKind::CloseRequested), 1);
  EXPECT_EQ(std::count(gone_events.begin(), gone_events.end(), WindowEventKind::Destroyed), 1);
  auto labels = P->window_labels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), "keep"), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "gone"), labels.end());

  // The hidden page is alive: it still answers and shows again.
  EXPECT_EQ(settle("keep", "window.__ORVANEL_INTERNALS__.invoke('echo', {})")["v"]["label"], "keep");
  EXPECT_TRUE(P->show_window("keep").ok());
  EXPECT_EQ(*P->is_visible("keep"), true);
  // The handler still prevents close requests, yet this call removes the window at once:
  // close_window is an order and does not ask.
  EXPECT_TRUE(P->close_window("keep").ok());
  EXPECT_FALSE(P->has_window("keep"));
}

TEST_F(GtkPlatformTest, WindowGeometryTitleAndUnknownLabels) {
  open_app("geo");
  std::vector<WindowEventKind> events;
  P->set_window_event_handler("geo", [&](const std::string&, WindowEvent& ev) { events.push_back(ev.kind); });
  EXPECT_EQ(*P->title("geo"), "Test geo");
  ASSERT_TRUE(P->set_title("geo", "Renamed \xC3\xA9").ok());
  EXPECT_EQ(*P->title("geo"), "Renamed \xC3\xA9");

  ASSERT_TRUE(P->set_inner_size("geo", Size{640, 480}).ok());
  ASSERT_TRUE(P->set_outer_position("geo", Point{120, 90}).ok());
  // Size and position are requests to the window manager, so the new values are polled for instead
  // of read right after setting them.
  EXPECT_TRUE(pump_until([] { return *P->inner_size("geo") == (Size{640, 480}); }));
  EXPECT_TRUE(pump_until([] { return *P->outer_position("geo") == (Point{120, 90}); }));
  Size outer = *P->outer_size("geo");
  // The outer size includes whatever frame there is; with none the two are equal, hence "at
  // least".
  EXPECT_GE(outer.width, 640);
  EXPECT_GE(outer.height, 480);
  // Waits up to three seconds for both events. The result is dropped because the two checks after
  // it say which one is missing.
  pump_until([&] {
    return std::count(events.begin(), events.end(), WindowEventKind::Resized) > 0 &&
           std::count(events.begin(), events.end(), WindowEventKind::Moved) > 0;
  }, 3000);
  EXPECT_GT(std::count(events.begin(), events.end(), WindowEventKind::Resized), 0);
  EXPECT_GT(std::count(events.begin(), events.end(), WindowEventKind::Moved), 0);

  // Refused because the label is taken; the next one because its address has no scheme and it is
  // not marked as an app page.
  WindowOptions dup;
  dup.label = "geo";
  dup.url = "index.html";
  dup.app_page = true;
  EXPECT_FALSE(P->create_window(dup).ok());
  WindowOptions relative;
  relative.label = "rel";
  relative.url = "no-scheme.html";
  EXPECT_FALSE(P->create_window(relative).ok());
  EXPECT_FALSE(P->navigate("geo", "not an address").ok());

  const std::string nope = "nope";
  // Every call that takes a label must name the missing window in the same words, so a method with
  // its own wording fails the loop below.
  std::vector<std::string> errors = {
      P->close_window(nope).error(),  P->show_window(nope).error(),
      P->hide_window(nope).error(),   P->focus_window(nope).error(),
      P->is_visible(nope).error(),    P->set_title(nope, "x").error(),
      P->title(nope).error(),         P->outer_position(nope).error(),
      P->set_outer_position(nope, {}).error(), P->outer_size(nope).error(),
      P->inner_size(nope).error(),    P->set_inner_size(nope, {1, 1}).error(),
      P->start_dragging(nope).error(), P->current_url(nope).error(),
      P->navigate(nope, "http://x/").error(), P->reload(nope).error(),
      P->add_init_script(nope, "1").error(), P->eval_script(nope, "1").error(),
  };
  for (auto& e : errors) EXPECT_EQ(e, "no window labelled nope");
  EXPECT_FALSE(eval(nope, "1").ok());
  EXPECT_TRUE(P->close_window("geo").ok());
}

// Writes the page to a PNG and measures how much its brightness varies, which tells a painted page
// from an empty one without comparing against a stored picture.
TEST_F(GtkPlatformTest, SnapshotOfTheMainViewIsNotBlank) {
  if (!P->has_window("main")) open_app("main");
  std::string path = g_scratch + "/main.png";
  std::optional<Status> done;
  // The result arrives through the callback once the loop runs, so the test waits for the status
  // before it touches the file.
  P->snapshot_png("main", path, [&](Status s) { done = std::move(s); });
  ASSERT_TRUE(pump_until([&] { return done.has_value(); }));
  ASSERT_TRUE(done->ok()) << done->error();
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  int w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
  int stride = cairo_image_surface_get_stride(png);
  const unsigned char* data = cairo_image_surface_get_data(png);
  double sum = 0, sum2 = 0;
  long n = 0;
  for (int y = 0; y < h; y += 2)
    for (int x = 0; x < w; x += 2) {
      // Rows are `stride` bytes apart, which can be more than four times the width. Every second
      // pixel of every second row is read, so a picture of 800 by 600 gives 400 * 300 = 120000
      // samples.
      const unsigned char* px = data + y * stride + x * 4;
      double v = (px[0] + px[1] + px[2]) / 3.0;
      sum += v;
      sum2 += v * v;
      ++n;
    }
  cairo_surface_destroy(png);
  ASSERT_GT(n, 1000);
  double mean = sum / n;
  // Mean of the squares minus square of the mean, the variance. A single grey gives 0 whatever its
  // shade; half black and half white gives 32512.5 - 16256.25 = 16256.25. The limit of 100 is a
  // standard deviation of 10.
  EXPECT_GT(sum2 / n - mean * mean, 100.0) << "the snapshot is flat";
  std::optional<Status> missing;
  P->snapshot_png("nope", path, [&](Status s) { missing = std::move(s); });
  // The failure for an unknown label comes through the callback as well, so a caller has one place
  // to look.
  ASSERT_TRUE(pump_until([&] { return missing.has_value(); }));
  EXPECT_FALSE(missing->ok());
}

// The app's own page keeps out of the compositor's GPU painting, whose memory a long scrolled
// list never gave back; other pages are left as WebKit has them.
TEST_F(GtkPlatformTest, OnlyTheAppPageIsPaintedWithoutHardwareAcceleration) {
  if (!P->has_window("main")) open_app("main");
  WindowOptions o;
  o.label = "plain";
  o.url = "about:blank";
  o.visible = false;
  open(o);
  // Asks the settings of the view itself, so it sees what is in force for that window.
  auto policy = [](const char* label) {
    return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(P->web_view(label)));
  };
  EXPECT_EQ(policy("main"), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_NE(policy("plain"), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_TRUE(P->close_window("plain").ok());
}

// A web page's first load waits while an app page's first load is on its way (the workspace
// comes first at start-up); meanwhile the window answers the address it is to load, and what a
// navigation or a reload in the wait asks for loads once, after it.
TEST_F(GtkPlatformTest, AWebPageOpenedBesideALoadingAppPageLoadsAfterIt) {
  // The queries make the addresses distinct in the log; the server ignores them.
  const std::string first = server->base(server->port_a) + "/provider.html?first";
  const std::string second = server->base(server->port_a) + "/frame.html?second";
  struct Case {
    const char* name;
    // Runs before the loop has turned, when neither page has begun its load.
    std::function<void(const std::string& label)> in_the_wait;
    std::string loaded;
  } cases[] = {
      {"left alone", [](const std::string&) {}, first},
      {"navigated", [&](const std::string& label) { ASSERT_TRUE(P->navigate(label, second).ok()); }, second},
      {"reloaded", [](const std::string& label) { ASSERT_TRUE(P->reload(label).ok()); }, first},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    // Both windows write into one list, so the order of events across them can be read from the
    // positions.
    auto record = [&order](const std::string& who) {
      return [&order, who](const std::string&, PageLoadKind kind, const std::string& url) {
        order.push_back(who + (kind == PageLoadKind::Started ? " started " : " finished ") + url);
      };
    };
    ASSERT_TRUE(open_app_and_web_page("first-sight", "beside", first));
    P->set_page_load_handler("first-sight", record("app"));
    P->set_page_load_handler("beside", record("web"));
    // Nothing has been loaded yet, so this is the address the window is waiting to load.
    EXPECT_EQ(P->current_url("beside").value(), first);
    c.in_the_wait("beside");
    auto web_finished = [&] {
      return std::any_of(order.begin(), order.end(), [](const std::string& e) { return e.rfind("web finished", 0) == 0; });
    };
    ASSERT_TRUE(pump_until(web_finished, 30000));
    auto at = [&](const std::string& prefix) {
      // A missing entry gives the position after the last one. If the app page never finished, its
      // position is not below the other and the check fails, as it should.
      return std::find_if(order.begin(), order.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }) -
             order.begin();
    };
    EXPECT_LT(at("app finished"), at("web started")) << testing::PrintToString(order);
    std::vector<std::string> web_loads;
    for (auto& e : order)
      if (e.rfind("web started", 0) == 0) web_loads.push_back(e);
    // Exactly one start is expected. In the "navigated" case the first address must not appear at
    // all, and in the "reloaded" case it must not appear twice.
    EXPECT_EQ(web_loads, std::vector<std::string>{"web started " + c.loaded});
    EXPECT_TRUE(P->close_window("beside").ok());
    EXPECT_TRUE(P->close_window("first-sight").ok());
  }
}

// An app page closed before its first load ended holds nothing: the held page starts loading
// as the app page goes, not at the guard's deadline.
TEST_F(GtkPlatformTest, AHeldPageLoadsWhenTheAppPageGoesFirst) {
  const std::string url = server->base(server->port_a) + "/provider.html?went";
  ASSERT_TRUE(open_app_and_web_page("gone-first", "left-behind", url));
  const gchar* loading = webkit_web_view_get_uri(P->web_view("left-behind"));
  // The view has no address until a load is begun, which is how the test sees that the page is
  // being held.
  EXPECT_EQ(loading, nullptr) << "the page loads beside the app page's first load";
  ASSERT_TRUE(P->close_window("gone-first").ok());
  // Read without running the loop in between, so the held load has to begin inside close_window.
  loading = webkit_web_view_get_uri(P->web_view("left-behind"));
  EXPECT_EQ(std::string(loading ? loading : ""), url);
  EXPECT_TRUE(P->close_window("left-behind").ok());
}

TEST_F(GtkPlatformTest, DownloadsGoWhereTheHandlerSays) {
  WindowOptions o;
  o.label = "dl";
  o.url = server->base(server->port_a) + "/cookie.html";
  o.visible = false;
  // The window first shows an ordinary page. The downloads that follow are not page loads, so they
  // are waited for through the download handler and not through open().
  open(o);
  std::string dest = g_scratch + "/chosen/saved.txt";
  fs::create_directories(g_scratch + "/chosen");
  std::vector<DownloadEvent> seen;
  P->set_download_handler("dl", [&](const std::string&, DownloadEvent& ev) {
    seen.push_back(ev);
    // The event is passed by reference, and the path written into it decides where the file goes.
    // The copy in `seen` was made before that, so the first entry does not carry the chosen path.
    if (ev.kind == DownloadEvent::Kind::Requested) ev.destination = dest;
    return true;
  });
  ASSERT_TRUE(P->navigate("dl", server->base(server->port_a) + "/download.txt").ok());
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0].kind, DownloadEvent::Kind::Requested);
  // The name comes from the Content-Disposition header, not from "download.txt" in the address.
  EXPECT_EQ(seen[0].suggested_name, "report.txt");
  EXPECT_EQ(seen[1].kind, DownloadEvent::Kind::Finished);
  EXPECT_TRUE(seen[1].success);
  EXPECT_EQ(seen[1].destination, dest);
  EXPECT_EQ(read_file(dest), "downloaded body\n");

  // A refused download leaves no file and reports nothing more.
  seen.clear();
  // Returning false refuses the download.
  P->set_download_handler("dl", [&](const std::string&, DownloadEvent& ev) {
    seen.push_back(ev);
    return false;
  });
  ASSERT_TRUE(P->navigate("dl", server->base(server->port_a) + "/download.txt?again").ok());
  ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
  // Gives a finished event the time to arrive, so that one entry means nothing followed the
  // refusal.
  pump_for(300);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(P->close_window("dl").ok());
}

// Loads an isolated page, checks what it can see, then blocks it with an endless loop to show that
// the app's page is not affected and that stop_page frees what was waiting.
TEST_F(GtkPlatformTest, AnIsolatedPageRunsInAProcessOfItsOwnAndCanBeStopped) {
  if (!P->has_window("main")) open_app("main");
  P->set_artifact_handler([](const std::string& path) -> std::optional<AssetResponse> {
    if (path.rfind("doc", 0) != 0) return std::nullopt;
    // The policy allows the inline script, and with it the check that scripts run at all. Its
    // sandbox grants scripts and nothing else, so the page gets the opaque origin "null" and
    // window.open returns null.
    return AssetResponse{200, "text/html", "<p id=p>artifact</p><script>window.ran = true;</script>",
                         {{"Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; sandbox allow-scripts"}}};
  });
  WindowOptions o;
  o.label = "iso";
  o.url = std::string(kArtifactOrigin) + "/doc?1";
  o.isolated = true;
  o.visible = false;
  // Set on purpose although it must have no effect: the page reports `initRan` as undefined.
  o.init_scripts = {"window.initRan = true;"};
  open(o);
  auto page = eval("iso", "({ran: window.ran === true, init: typeof window.initRan, internals: typeof window.__ORVANEL_INTERNALS__,"
                          " handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvanel),"
                          " origin: self.origin, popup: window.open('about:blank') === null})");
  ASSERT_TRUE(page.ok()) << page.error();
  for (const auto& [key, want] : std::map<std::string, Json>{{"ran", true}, {"init", "undefined"}, {"internals", "undefined"},
                                                             {"handlers", "undefined"}, {"origin", "null"}, {"popup", true}})
    EXPECT_EQ((*page)[key], want) << key;
  // The app's files are not served into it, and artifacts are not served into the app's page.
  Json app_file = settle("iso", "fetch('orvanel://app/index.html').then(() => 'fetched', () => 'refused')");
  EXPECT_EQ(app_file["v"], "refused") << app_file.dump();
  Json from_app = settle("main", "fetch('" + std::string(kArtifactOrigin) + "/doc?2').then(r => r.status, () => 'refused')");
  // Passes for a refused fetch as well as for another status; what must not happen is that the
  // document is delivered.
  EXPECT_NE(from_app["v"], 200) << from_app.dump();

  // Its script never ends: the app's page answers all the same.
  auto stuck = eval("iso", "setTimeout(() => { for (;;) {} }, 0); 'spinning'");
  ASSERT_TRUE(stuck.ok()) << stuck.error();
  // Shared with the callback, because the answer comes long after the call and may come after a
  // failed check has ended the test.
  auto held = std::make_shared<std::optional<Result<Json>>>();
  pump_for(300);
  P->eval_script_for_result("iso", "1", [held](Result<Json> r) { *held = std::move(r); });
  pump_for(1500);
  // An answer here would mean the page was not looping, and the check on the app's page after it
  // would prove nothing.
  EXPECT_FALSE(held->has_value()) << "the isolated page answered while its script was looping";
  auto main_page = eval("main", "6 * 7");
  ASSERT_TRUE(main_page.ok()) << main_page.error();
  EXPECT_EQ(*main_page, 42);

  // Stopped from outside: what waited on it fails, and the window can go.
  ASSERT_TRUE(P->stop_page("iso").ok());
  // Ending the page has to complete the waiting evaluation with an error; otherwise its caller
  // would wait forever.
  ASSERT_TRUE(pump_until([&] { return held->has_value(); }));
  EXPECT_FALSE(held->value().ok());
  EXPECT_FALSE(P->stop_page("nobody").ok());
  EXPECT_TRUE(P->close_window("iso").ok());
  EXPECT_TRUE(eval("main", "1").ok());
}

TEST_F(GtkPlatformTest, SystemServices) {
  // Both directories follow from the environment that main set up, so the real home directory is
  // not used.
  EXPECT_EQ(P->user_data_dir(), g_scratch + "/data");
  EXPECT_EQ(P->downloads_dir(), g_scratch + "/home/Downloads");
  EXPECT_TRUE(P->clipboard_set_text("copied \xC3\xA9").ok());
  // FF and FE never occur in UTF-8.
  EXPECT_FALSE(P->clipboard_set_text("\xFF\xFE").ok());
  // A host with a slash is refused, while an empty list is accepted.
  EXPECT_FALSE(P->clear_website_data({"bad/host"}).ok());
  EXPECT_TRUE(P->clear_website_data({}).ok());

  // The default handler of a scheme is a stub the scratch configuration names.
  std::string marker = g_scratch + "/opened.txt";
  EXPECT_TRUE(P->open_with_default_handler("orvtest://hello/there?x=1").ok());
  // The shell creates the file before printf writes to it, so its existence alone could still mean
  // an empty text.
  EXPECT_TRUE(pump_until([&] { return fs::exists(marker) && !read_file(marker).empty(); }));
  EXPECT_EQ(read_file(marker), "orvtest://hello/there?x=1\n");
  EXPECT_FALSE(P->open_with_default_handler("no address").ok());
  EXPECT_FALSE(P->open_with_default_handler("orvnohandler://x").ok());
}

// A platform of its own per test below: they run the loop or restart the website data.

std::unique_ptr<GtkPlatform> make_platform(const std::string& id, const std::string& data_dir,
                                           bool single) {
  GtkPlatformOptions o;
  o.application_id = id;
  o.website_data_dir = data_dir;
  o.single_instance = single;
  auto made = GtkPlatform::create(o);
  // Not fatal here, as the function must return something; the null pointer is caught by the
  // ASSERT_TRUE of each caller.
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? std::move(made.value()) : nullptr;
}

// Starts a thread once the loop is ready and lets it queue fifty pieces of work and then a timer
// that ends the loop. The log must show the work in the order it was queued, the timer, and the
// two exit events, and run() must return the code given to exit.
TEST(GtkPlatformLoop, RunReadyWorkFromThreadsTimersAndExit) {
  auto p = make_platform("com.orvanel.test.loop", g_scratch + "/loop", false);
  ASSERT_TRUE(p);
  std::vector<std::string> log;
  p->set_run_event_handler([&](const RunEvent& ev) {
    log.push_back(ev.kind == RunEventKind::Ready           ? "ready"
                  : ev.kind == RunEventKind::ExitRequested ? "exit-requested"
                  : ev.kind == RunEventKind::Exit          ? "exit"
                                                           : "reopen");
    if (ev.kind == RunEventKind::Ready) {
      // The thread uses the platform and the log by reference. They last long enough because the
      // loop ends through the timer, which is the last thing the thread sets.
      std::thread([&] {
        for (int i = 0; i < 50; ++i) p->run_on_main([&log, i] { log.push_back(std::to_string(i)); });
        p->run_after(30, [&] { log.push_back("timer"); p->exit(7); });
      }).detach();
    }
  });
  EXPECT_EQ(p->run(), 7);
  std::vector<std::string> want = {"ready"};
  for (int i = 0; i < 50; ++i) want.push_back(std::to_string(i));
  want.insert(want.end(), {"timer", "exit-requested", "exit"});
  EXPECT_EQ(log, want);
}

TEST(GtkPlatformLoop, SecondLaunchReopensTheFirst) {
  // The process id keeps another run of this test on the same session from being taken for the
  // first instance.
  std::string id = "com.orvanel.test.single.p" + std::to_string(getpid());
  auto p = make_platform(id, g_scratch + "/single", true);
  ASSERT_TRUE(p);
  std::optional<RunEvent> reopen;
  // Stays at -1 until the child has ended, then holds 0 for a clean exit and 1 for anything else.
  int child_status = -1;
  p->set_run_event_handler([&](const RunEvent& ev) {
    if (ev.kind == RunEventKind::Ready) {
      const char* argv[] = {g_self.c_str(), "--second-instance", id.c_str(), nullptr};
      GPid pid;
      GError* error = nullptr;
      // The child must not be reaped by GLib here, because the watch added below collects its exit
      // status.
      if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                         nullptr, nullptr, &pid, &error)) {
        ADD_FAILURE() << error->message;
        p->exit(2);
        return;
      }
      g_child_watch_add(pid, [](GPid pid, gint status, gpointer data) {
        *static_cast<int*>(data) = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
        g_spawn_close_pid(pid);
      }, &child_status);
      // A deadline: if the second launch never reports, run() returns 3 and the test fails instead
      // of hanging.
      p->run_after(30000, [&] { p->exit(3); });
    } else if (ev.kind == RunEventKind::Reopen) {
      reopen = ev;
      // Ends the loop from a later turn, after this handler has returned.
      p->run_after(0, [&] { p->exit(0); });
    }
  });
  EXPECT_EQ(p->run(), 0);
  ASSERT_TRUE(reopen.has_value());
  // The test never opens a window.
  EXPECT_FALSE(reopen->has_visible_windows);
  // The loop may end before the child does, so it is pumped on until the watch has reported.
  pump_until([&] { return child_status != -1; }, 10000);
  EXPECT_EQ(child_status, 0) << "the second launch must hand over and end";
}

// Sets a cookie, ends the platform, checks the files it left, then reads the cookie back through a
// second platform on the same directory and clears it.
TEST(GtkPlatformData, CookiesSurviveARestartUntilCleared) {
  FixtureServer srv(fixtures() + "/remote");
  std::string dir = g_scratch + "/persist";
  std::string url = srv.base(srv.port_a) + "/cookie.html";
  // Loads the address in window "c", creating it on first use, and returns the cookies the page
  // found before setting its own. On failure the result is a null value, which differs from the
  // empty text that stands for no cookies.
  auto load = [&](GtkPlatform& p, const std::string& address) {
    bool done = false;
    if (!p.has_window("c")) {
      WindowOptions o;
      o.label = "c";
      o.url = address;
      o.visible = false;
      EXPECT_TRUE(p.create_window(o).ok());
    } else {
      EXPECT_TRUE(p.navigate("c", address).ok());
    }
    p.set_page_load_handler("c", [&](const std::string&, PageLoadKind k, const std::string&) {
      if (k == PageLoadKind::Finished) done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done; }));
    auto got = gtk_test::evaluate(p, "c", "window.cookieBefore");
    EXPECT_TRUE(got.has_value());
    return got && got->ok() ? got->value() : Json();
  };
  // Left looser by an earlier build: tightened on start.
  fs::create_directories(dir + "/data/old");
  std::ofstream(dir + "/data/old/stale.sqlite") << "x";
  // Makes the directory 0755, and the file below 0644, so the later check for owner-only access
  // fails unless the platform changes them.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir + "/data/old/stale.sqlite", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::others_read);
  {
    auto first = make_platform("com.orvanel.test.persist", dir, false);
    ASSERT_TRUE(first);
    // This load sets the cookie but reports the state before, hence the empty text; the next one,
    // without "?set", finds it.
    EXPECT_EQ(load(*first, url + "?set"), "");
    EXPECT_EQ(load(*first, url), "orv=kept");
    // Time for the cookie to reach the disk before the platform is destroyed at the end of this
    // block.
    pump_for(300);
  }
  // What the web views stored is the user's alone, whatever the process's umask.
  int files = 0;
  for (auto& entry : fs::recursive_directory_iterator(dir)) {
    // Looks at the entry itself and does not follow a link to somewhere outside the directory.
    auto status = entry.symlink_status();
    // The network process may still remove a file during the walk (a WAL checkpointed away):
    // gone, it has no permissions to check, and its status would say "unknown", not private.
    if (status.type() == fs::file_type::not_found) continue;
    auto perms = status.permissions() & fs::perms::all;
    if (fs::is_directory(status)) {
      // Directories must be exactly 0700. For files it is enough that group and others have
      // nothing, since the owner's bits may vary.
      EXPECT_EQ(perms, fs::perms::owner_all) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
    }
  }
  // Without a file the loop above would have checked nothing and passed.
  EXPECT_GT(files, 0);
  auto second = make_platform("com.orvanel.test.persist", dir, false);
  ASSERT_TRUE(second);
  // The second platform has never set the cookie, so the value can come just from what the first
  // one stored.
  EXPECT_EQ(load(*second, url), "orv=kept");
  // The host goes without a port: cookies are kept by host and shared between its ports.
  ASSERT_TRUE(second->clear_website_data({"127.0.0.1"}).ok());
  pump_for(500);
  EXPECT_EQ(load(*second, url), "");
}

// The stub default handler for "orvtest:" addresses writes the address it was given.
void write_stub_handler() {
  fs::create_directories(g_scratch + "/data/applications");
  fs::create_directories(g_scratch + "/config");
  std::ofstream(g_scratch + "/stub-open.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << g_scratch
                                             << "/opened.txt'\n";
  // The script is started directly, so it needs the execute bit.
  fs::permissions(g_scratch + "/stub-open.sh", fs::perms::owner_all);
  std::ofstream(g_scratch + "/data/applications/orvtest-stub.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stub\nExec=" << g_scratch
      << "/stub-open.sh %u\nMimeType=x-scheme-handler/orvtest;\nNoDisplay=true\n";
  std::ofstream(g_scratch + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/orvtest=orvtest-stub.desktop\n";
}

}  // namespace

// Serves two roles. With "--second-instance" it acts as the second launch and skips the tests;
// otherwise it prepares a scratch home, runs them and cleans up.
int main(int argc, char** argv) {
  // Resolved to a real path at once, since /proc/self/exe means something else to each process
  // that opens it.
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--second-instance") {
    // The second launch of the single-instance test: hand over and end.
    GtkPlatformOptions o;
    o.application_id = argv[2];
    // A directory of its own, so the second process does not touch the website data of the first
    // while that is running.
    o.website_data_dir = std::string(g_get_tmp_dir()) + "/orvanel-second-" + std::to_string(getpid());
    auto made = GtkPlatform::create(o);
    if (!made.ok()) return 4;
    bool primary = false;
    made.value()->set_run_event_handler([&](const RunEvent& ev) {
      if (ev.kind == RunEventKind::Ready) {
        primary = true;
        // Becoming ready means no first instance was found. The loop is ended so the process does
        // not stay behind.
        made.value()->exit(5);
      }
    });
    int rc = made.value()->run();
    std::error_code ec;  // web processes may still be writing there; never throw on the way out
    fs::remove_all(o.website_data_dir, ec);
    // The parent accepts 0 alone: 4 means no platform could be created, 6 that this process became
    // the first instance, and the rest is what run() returned.
    return primary ? 6 : rc;
  }
  char tmpl[] = "/tmp/orvanel-gtk-test-XXXXXX";
  g_scratch = mkdtemp(tmpl);
  for (auto sub : {"home", "data", "config", "cache"}) fs::create_directories(g_scratch + "/" + sub);
  // The environment has to be set before the first platform is created, because GLib looks these
  // directories up once and remembers them.
  setenv("HOME", (g_scratch + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_scratch + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_scratch + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_scratch + "/cache").c_str(), 1);
  // The system directories stay in the list, so shared data such as MIME types and schemas is
  // still found.
  setenv("XDG_DATA_DIRS", (g_scratch + "/data:/usr/local/share:/usr/share").c_str(), 1);
  // Keeps GTK from connecting to the accessibility bus.
  setenv("NO_AT_BRIDGE", "1", 1);
  // Comes after the variables are set and before the tests, one of which opens an "orvtest:"
  // address.
  write_stub_handler();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  // The error code form does not throw, so leftovers in the scratch directory cannot change the
  // result of the run.
  fs::remove_all(g_scratch, ec);
  return rc;
}
