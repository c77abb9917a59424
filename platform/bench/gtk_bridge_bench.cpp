// Hand-run benchmark of the WebKitGTK layer against bare WebKitGTK in the same run:
//  1. process start to the main view's first load-finished (each in a fresh child process);
//  2. 1000 page -> native -> page round trips: through the layer (page-world internals, relay in
//     an isolated world, queued answer) and through a plain page-world message handler that
//     answers at once. A round trip is timed natively as the gap between consecutive calls
//     arriving, since the page issues the next call as soon as the previous answer lands.
//  3. the steps between the two, each added alone to the bare handler in the bare view: the
//     call sent as the layer's relay sends it (one text, or an object of three texts), read and
//     checked natively as the layer does, the answer written as JSON text and parsed in the
//     page; the same messages sent and answered with a number; a relay in an isolated world
//     reached by posted messages or by events. Their differences from the bare handler show
//     where the layer's time goes.
// Run under a display: build with -DORV_BUILD_BENCH=ON, then
//   dbus-run-session -- xvfb-run -a ./build/platform/bench/gtk_bridge_bench
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_answer.hpp"
#include "platform/call_rules.hpp"
#include "platform/gtk/gtk_platform.hpp"

using namespace orv;

namespace {

constexpr int kCalls = 1000;
constexpr int kWarmup = 100;
constexpr int kStarts = 5;
constexpr int kBatches = 10;

const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title></head>"
    "<body><h1>bench</h1></body></html>";

double now_ms() { return g_get_monotonic_time() / 1000.0; }

void pump_until(const std::function<bool()>& done, int timeout_ms = 60000) {
  double deadline = now_ms() + timeout_ms;
  // A blocking iteration waits for the next event: the timeout is one, so a wait with nothing
  // else to come still ends on time.
  guint wake = g_timeout_add(static_cast<guint>(timeout_ms), +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && now_ms() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Gaps between consecutive arrivals, from the given index on.
void add_gaps(const std::vector<double>& arrivals, size_t from, std::vector<double>& out) {
  for (size_t i = from + 1; i < arrivals.size(); ++i) out.push_back(arrivals[i] - arrivals[i - 1]);
}

std::string loop_script(const std::string& call, int n) {
  return "(async () => { for (let i = 0; i < " + std::to_string(n) + "; i++) await " + call +
         "; })(); 0";
}

std::string scratch_dir() {
  // Children inherit the parent's folder through the environment.
  static std::string dir = [] {
    if (const char* given = std::getenv("ORV_BENCH_DIR")) return std::string(given);
    char tmpl[] = "/tmp/orvanel-bench-XXXXXX";
    std::string made = mkdtemp(tmpl);
    setenv("ORV_BENCH_DIR", made.c_str(), 1);
    return made;
  }();
  return dir;
}

// --- child: start-up of the layer ---
int layer_start() {
  GtkPlatformOptions o;
  o.application_id = "com.orvanel.bench.start";
  o.single_instance = false;
  o.website_data_dir = scratch_dir() + "/layer";
  auto made = GtkPlatform::create(o);
  if (!made.ok()) return 1;
  auto& p = *made.value();
  p.set_asset_handler([](const std::string&) {
    return std::optional<AssetResponse>(AssetResponse{200, "text/html", kPage, {}});
  });
  WindowOptions w;
  w.label = "main";
  w.url = "index.html";
  w.app_page = true;
  w.inner_size = Size{800, 600};
  if (!p.create_window(w).ok()) return 1;
  bool done = false;
  p.set_page_load_handler("main", [&](const std::string&, PageLoadKind k, const std::string&) {
    if (k == PageLoadKind::Finished && !done) {
      done = true;
      std::printf("%.3f\n", now_ms());
      std::fflush(stdout);
    }
  });
  pump_until([&] { return done; });
  return done ? 0 : 1;
}

void bare_scheme(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* s = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, s, -1, "text/html");
  g_object_unref(s);
}

// --- child: start-up of bare WebKitGTK ---
int bare_start() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  std::string base = scratch_dir() + "/bare";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (base + "/data").c_str(), "base-cache-directory",
      (base + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(ctx, "orvanel", bare_scheme, nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  bool done = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_FINISHED && !*static_cast<bool*>(d)) {
                       *static_cast<bool*>(d) = true;
                       std::printf("%.3f\n", now_ms());
                       std::fflush(stdout);
                     }
                   }), &done);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orvanel://app/index.html");
  gtk_widget_show_all(win);
  pump_until([&] { return done; });
  return done ? 0 : 1;
}

// Spawns this program in a start-up mode and answers the time from spawn to load-finished.
double timed_start(const char* self, const char* mode) {
  const char* argv[] = {self, mode, nullptr};
  double t0 = now_ms();
  char* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                    &out, nullptr, &status, nullptr))
    return -1;
  double t1 = out ? std::atof(out) : 0;
  g_free(out);
  return t1 > 0 ? t1 - t0 : -1;
}

// --- round trips: all set up side by side, then run in alternating batches ---

// The bare view's steps: a relay in an isolated world between page and handler, as the layer's
// (by posted messages both ways, or by events dispatched on the window), and page-side helpers
// calling through it or straight.
constexpr const char* kStepWorld = "orvanel-bench-relay";

const char* kStepRelay = R"JS(
(function () {
  var h = window.webkit.messageHandlers;
  window.addEventListener('message', function (ev) {
    if (ev.source !== window) return;
    var d = ev.data;
    if (!d || typeof d !== 'object' || d.__bench !== 'call') return;
    var id = d.id;
    h.relay.postMessage({ i: d.i }).then(function (v) {
      window.postMessage({ __bench: 'answer', id: id, value: v }, '*');
    });
  }, true);
  window.addEventListener('__bench_call', function (ev) {
    var id = ev.lastEventId;
    h.relayEvents.postMessage({ i: Number(ev.data) }).then(function (v) {
      window.dispatchEvent(new MessageEvent('__bench_answer', { data: String(v), lastEventId: id }));
    });
  }, true);
})();
)JS";

const char* kStepPage = R"JS(
(function () {
  var pending = new Map(), next = 1;
  function settle(id, v) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p(v);
  }
  function call(send) {
    return new Promise(function (resolve) {
      var id = next++;
      pending.set(id, resolve);
      send(id);
    });
  }
  window.addEventListener('message', function (ev) {
    if (ev.source !== window) return;
    var d = ev.data;
    if (d && typeof d === 'object' && d.__bench === 'answer') settle(d.id, d.value);
  }, true);
  window.addEventListener('__bench_answer', function (ev) {
    settle(Number(ev.lastEventId), Number(ev.data));
  }, true);
  window.__benchHop = function (i) {
    return call(function (id) { window.postMessage({ __bench: 'call', id: id, i: i }, '*'); });
  };
  window.__benchEvent = function (i) {
    return call(function (id) {
      window.dispatchEvent(new MessageEvent('__bench_call', { data: String(i), lastEventId: String(id) }));
    });
  };
  var h = window.webkit.messageHandlers;
  window.__benchTexts = function (i) {
    return h.texts.postMessage({ cmd: 'ping', args: JSON.stringify({ i: i }), url: location.href })
        .then(JSON.parse);
  };
  window.__benchPacked = function (i) {
    return h.packed.postMessage(location.href + '\n' + 'ping' + '\n' + JSON.stringify({ i: i }))
        .then(JSON.parse);
  };
})();
)JS";

struct Road {
  const char* name;
  std::string call;  // the page's expression for one call, of i; empty for the layer
  std::vector<double> arrivals;
  std::vector<double> gaps;
  std::vector<double> native_us;  // from the message's arrival to its answer handed back
};

enum RoadIndex { kLayer, kBare, kPacked, kTexts, kPackedSent, kTextsSent, kHops, kEvents, kRoads };

struct Trips {
  std::unique_ptr<GtkPlatform> layer;
  WebKitWebView* bare = nullptr;
  WebKitUserContentManager* bare_content = nullptr;
  GtkWidget* bare_window = nullptr;
  Road roads[kRoads] = {
      {"layer", "", {}, {}, {}},
      {"bare handler", "window.webkit.messageHandlers.bare.postMessage({i})", {}, {}, {}},
      {"bare + one text, JSON", "window.__benchPacked(i)", {}, {}, {}},
      {"bare + three texts, JSON", "window.__benchTexts(i)", {}, {}, {}},
      {"bare, one text sent only",
       "window.webkit.messageHandlers.packedSent.postMessage(location.href + '\\nping\\n' + JSON.stringify({i}))",
       {}, {}, {}},
      {"bare, three texts sent only",
       "window.webkit.messageHandlers.textsSent.postMessage({cmd: 'ping', args: JSON.stringify({i}), url: location.href})",
       {}, {}, {}},
      {"bare + relay, posted messages", "window.__benchHop(i)", {}, {}, {}},
      {"bare + relay, events", "window.__benchEvent(i)", {}, {}, {}},
  };
};

// A call's text as the layer reads it: its length checked, then its bytes.
bool text_of(JSCValue* v, std::size_t limit, std::string& out) {
  if (!v || !jsc_value_is_string(v)) return false;
  JSCValue* len = jsc_value_object_get_property(v, "length");
  bool ok = len && jsc_value_to_double(len) <= static_cast<double>(limit);
  if (len) g_object_unref(len);
  if (!ok) return false;
  GBytes* bytes = jsc_value_to_string_as_bytes(v);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  out.assign(data ? data : "", data ? size : 0);
  if (bytes) g_bytes_unref(bytes);
  return out.size() <= limit;
}

bool read_text(JSCValue* message, const char* name, std::size_t limit, std::string& out) {
  JSCValue* v = jsc_value_object_get_property(message, name);
  bool ok = text_of(v, limit, out);
  if (v) g_object_unref(v);
  return ok;
}

// The call checked as the layer checks it, answered with its JSON text.
void answer_call(JSCValue* msg, WebKitScriptMessageReply* reply, const std::string& cmd,
                 std::string_view args, const std::string& url) {
  auto parsed = read_page_call(cmd, args);
  std::string origin = call_origin_of(url);
  if (!parsed || origin.empty()) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return;
  }
  std::string text = answer_text((*parsed)["i"]);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(msg), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void answer_number(JSCValue* msg, WebKitScriptMessageReply* reply) {
  JSCValue* i = jsc_value_is_object(msg) ? jsc_value_object_get_property(msg, "i")
                                         : jsc_value_new_number(jsc_value_get_context(msg), 0);
  webkit_script_message_reply_return_value(reply, i);
  g_object_unref(i);
}

void answer_texts(JSCValue* msg, WebKitScriptMessageReply* reply) {
  std::string cmd, args, url;
  if (jsc_value_is_object(msg) && read_text(msg, "cmd", kMaxCommandNameBytes, cmd) &&
      read_text(msg, "args", kMaxPageCallBytes, args) && read_text(msg, "url", kMaxCallerUrlBytes, url))
    answer_call(msg, reply, cmd, args, url);
  else
    webkit_script_message_reply_return_error_message(reply, "malformed");
}

void answer_packed(JSCValue* msg, WebKitScriptMessageReply* reply) {
  std::string packed;
  std::size_t a = std::string::npos, b = std::string::npos;
  if (text_of(msg, kMaxCallerUrlBytes + kMaxCommandNameBytes + kMaxPageCallBytes + 2, packed) &&
      (a = packed.find('\n')) != std::string::npos && (b = packed.find('\n', a + 1)) != std::string::npos)
    answer_call(msg, reply, packed.substr(a + 1, b - a - 1), std::string_view(packed).substr(b + 1),
                packed.substr(0, a));
  else
    webkit_script_message_reply_return_error_message(reply, "malformed");
}

// A step's handler: its arrival stamped, then its native work timed.
template <void (*Answer)(JSCValue*, WebKitScriptMessageReply*)>
gboolean timed(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer d) {
  auto& road = *static_cast<Road*>(d);
  double t0 = now_ms();
  road.arrivals.push_back(t0);
  Answer(msg, reply);
  road.native_us.push_back((now_ms() - t0) * 1000);
  return TRUE;
}

void add_handler(Trips& t, const char* name, const char* world, GCallback answer, Road& road) {
  webkit_user_content_manager_register_script_message_handler_with_reply(t.bare_content, name, world);
  std::string signal = std::string("script-message-with-reply-received::") + name;
  g_signal_connect(t.bare_content, signal.c_str(), answer, &road);
}

void add_script(Trips& t, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(t.bare_content, script);
  webkit_user_script_unref(script);
}

bool set_up(Trips& t) {
  GtkPlatformOptions o;
  o.application_id = "com.orvanel.bench.trips";
  o.single_instance = false;
  o.website_data_dir = scratch_dir() + "/trips";
  auto made = GtkPlatform::create(o);
  if (!made.ok()) return false;
  t.layer = std::move(made.value());
  auto& p = *t.layer;
  p.set_asset_handler([](const std::string&) {
    return std::optional<AssetResponse>(AssetResponse{200, "text/html", kPage, {}});
  });
  p.set_call_handler([&t](PageCall call) {
    t.roads[kLayer].arrivals.push_back(now_ms());
    call.reply.resolve(call.args["i"]);
  });
  WindowOptions w;
  w.label = "main";
  w.url = "index.html";
  w.app_page = true;
  if (!p.create_window(w).ok()) return false;
  bool layer_loaded = false;
  p.set_page_load_handler("main", [&](const std::string&, PageLoadKind k, const std::string&) {
    if (k == PageLoadKind::Finished) layer_loaded = true;
  });

  // The bare baseline: a plain page-world handler that answers at once. The steps live in the
  // same view, each with a handler of its own.
  t.bare_content = webkit_user_content_manager_new();
  add_handler(t, "bare", nullptr, G_CALLBACK(timed<answer_number>), t.roads[kBare]);
  add_handler(t, "texts", nullptr, G_CALLBACK(timed<answer_texts>), t.roads[kTexts]);
  add_handler(t, "relay", kStepWorld, G_CALLBACK(timed<answer_number>), t.roads[kHops]);
  add_handler(t, "packed", nullptr, G_CALLBACK(timed<answer_packed>), t.roads[kPacked]);
  add_handler(t, "packedSent", nullptr, G_CALLBACK(timed<answer_number>), t.roads[kPackedSent]);
  add_handler(t, "textsSent", nullptr, G_CALLBACK(timed<answer_number>), t.roads[kTextsSent]);
  add_handler(t, "relayEvents", kStepWorld, G_CALLBACK(timed<answer_number>), t.roads[kEvents]);
  add_script(t, kStepRelay, kStepWorld);
  add_script(t, kStepPage, nullptr);
  t.bare_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  t.bare = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", t.bare_content, nullptr));
  gtk_container_add(GTK_CONTAINER(t.bare_window), GTK_WIDGET(t.bare));
  bool bare_loaded = false;
  g_signal_connect(t.bare, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                   }), &bare_loaded);
  webkit_web_view_load_html(t.bare, kPage, "http://bench.invalid/");
  pump_until([&] { return layer_loaded && bare_loaded; });
  g_signal_handlers_disconnect_by_data(t.bare, &bare_loaded);
  return layer_loaded && bare_loaded;
}

bool batch(Trips& t, int road, int n, std::vector<double>* gaps_out) {
  Road& r = t.roads[road];
  size_t from = r.arrivals.size();
  if (road == kLayer) {
    (void)t.layer->eval_script("main", loop_script("window.__ORVANEL_INTERNALS__.invoke('ping', {i})", n));
  } else {
    std::string script = loop_script(r.call, n);
    webkit_web_view_evaluate_javascript(t.bare, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  pump_until([&] { return r.arrivals.size() >= from + n; });
  if (r.arrivals.size() < from + n) return false;
  pump_until([] { return false; }, 5);  // let the last answer land
  if (gaps_out) add_gaps(r.arrivals, from, *gaps_out);
  return true;
}

void row(const char* what, double layer, double bare) {
  std::printf("%-34s %10.3f ms %10.3f ms %8.2fx\n", what, layer, bare, bare > 0 ? layer / bare : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--layer-start") return layer_start();
  if (argc == 2 && std::string(argv[1]) == "--bare-start") return bare_start();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  scratch_dir();

  std::vector<double> layer_starts, bare_starts;
  for (int i = 0; i < kStarts; ++i) {
    bare_starts.push_back(timed_start(self.c_str(), "--bare-start"));
    layer_starts.push_back(timed_start(self.c_str(), "--layer-start"));
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Trips t;
  if (!set_up(t)) {
    std::fprintf(stderr, "the round-trip pages did not load\n");
    return 1;
  }
  bool ok = true;
  for (int r = 0; ok && r < kRoads; ++r) ok = batch(t, r, kWarmup, nullptr);
  for (int i = 0; ok && i < kBatches; ++i)
    for (int r = 0; ok && r < kRoads; ++r) ok = batch(t, r, kCalls / kBatches + 1, &t.roads[r].gaps);
  if (!ok) {
    std::fprintf(stderr, "round trips did not complete\n");
    return 1;
  }
  const auto& layer = t.roads[kLayer].gaps;
  const auto& bare = t.roads[kBare].gaps;
  std::printf("%-34s %13s %13s %9s\n", "", "layer", "bare WebKit", "ratio");
  row("start to first load-finished (med)", percentile(layer_starts, 0.5), percentile(bare_starts, 0.5));
  row("round trip, median", percentile(layer, 0.5), percentile(bare, 0.5));
  row("round trip, p95", percentile(layer, 0.95), percentile(bare, 0.95));
  std::printf("(%d start-ups each; %zu and %zu round trips in %d alternating batches, after %d warm-up calls)\n",
              kStarts, layer.size(), bare.size(), kBatches, kWarmup);
  std::printf("\n%-30s %9s %9s %9s %12s\n", "steps, in the same batches", "median", "p95", "vs bare",
              "native med");
  for (int r = 0; r < kRoads; ++r) {
    const Road& road = t.roads[r];
    double med = percentile(road.gaps, 0.5);
    std::printf("%-30s %6.3f ms %6.3f ms %+6.3f ms", road.name, med, percentile(road.gaps, 0.95),
                med - percentile(bare, 0.5));
    if (road.native_us.empty())
      std::printf("\n");
    else
      std::printf(" %9.1f us\n", percentile(road.native_us, 0.5));
  }
  std::filesystem::remove_all(scratch_dir());
  return 0;
}
