// Hand-run benchmark of the WebKitGTK layer against bare WebKitGTK in the same run:
//  1. process start to the main view's first load-finished (each in a fresh child process);
//  2. 1000 page -> native -> page round trips: through the layer (page-world internals, relay in
//     an isolated world, queued answer) and through a plain page-world message handler that
//     answers at once. A round trip is timed natively as the gap between consecutive calls
//     arriving, since the page issues the next call as soon as the previous answer lands.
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
  while (!done() && now_ms() < deadline) g_main_context_iteration(nullptr, TRUE);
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

// --- round trips: both set up side by side, then run in alternating batches ---
struct Trips {
  std::unique_ptr<GtkPlatform> layer;
  std::vector<double> layer_arrivals;
  WebKitWebView* bare = nullptr;
  WebKitUserContentManager* bare_content = nullptr;
  GtkWidget* bare_window = nullptr;
  std::vector<double> bare_arrivals;
};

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
    t.layer_arrivals.push_back(now_ms());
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

  // The bare baseline: a plain page-world handler that answers at once.
  t.bare_content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(t.bare_content, "bare", nullptr);
  g_signal_connect(t.bare_content, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg,
                                  WebKitScriptMessageReply* reply, gpointer d) -> gboolean {
                     static_cast<std::vector<double>*>(d)->push_back(now_ms());
                     JSCValue* i = jsc_value_object_get_property(msg, "i");
                     webkit_script_message_reply_return_value(reply, i);
                     g_object_unref(i);
                     return TRUE;
                   }),
                   &t.bare_arrivals);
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

bool batch(Trips& t, bool layer, int n, std::vector<double>& gaps_out) {
  auto& arrivals = layer ? t.layer_arrivals : t.bare_arrivals;
  size_t from = arrivals.size();
  if (layer) {
    (void)t.layer->eval_script("main", loop_script("window.__ORVANEL_INTERNALS__.invoke('ping', {i})", n));
  } else {
    std::string script = loop_script("window.webkit.messageHandlers.bare.postMessage({i})", n);
    webkit_web_view_evaluate_javascript(t.bare, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  pump_until([&] { return arrivals.size() >= from + n; });
  if (arrivals.size() < from + n) return false;
  pump_until([] { return false; }, 5);  // let the last answer land
  add_gaps(arrivals, from, gaps_out);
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
  std::vector<double> layer, bare, ignored;
  bool ok = batch(t, true, kWarmup, ignored) && batch(t, false, kWarmup, ignored);
  for (int i = 0; ok && i < kBatches; ++i)
    ok = batch(t, true, kCalls / kBatches + 1, layer) && batch(t, false, kCalls / kBatches + 1, bare);
  if (!ok) {
    std::fprintf(stderr, "round trips did not complete\n");
    return 1;
  }
  std::printf("%-34s %13s %13s %9s\n", "", "layer", "bare WebKit", "ratio");
  row("start to first load-finished (med)", percentile(layer_starts, 0.5), percentile(bare_starts, 0.5));
  row("round trip, median", percentile(layer, 0.5), percentile(bare, 0.5));
  row("round trip, p95", percentile(layer, 0.95), percentile(bare, 0.95));
  std::printf("(%d start-ups each; %zu and %zu round trips in %d alternating batches, after %d warm-up calls)\n",
              kStarts, layer.size(), bare.size(), kBatches, kWarmup);
  std::filesystem::remove_all(scratch_dir());
  return 0;
}
