// The real program with its provider table pointed at fixture servers on 127.0.0.1, plus a
// control channel for the end-to-end driver: one JSON request per line on standard input, one
// answer per line on standard output prefixed "E2E ".
//
//   orvanel_e2e <fixture origin, e.g. http://127.0.0.1:8123> [application id] [options]
//
// Options: --chatgpt-start=URL (the ChatGPT window's first address; default <origin>/chatgpt/),
// --claude-origin=ORIGIN (Claude on a server of its own, its first address the root),
// --sign-in-origin=ORIGIN (a fixture sign-in host).
// --watchdog-per-mille=N (shortens the send watchdog's waits: 50 makes its 60 s 3 s).
//
// Requests: {"op":"windows"} | {"op":"eval","label":L,"js":J} (J is run as a function body;
// its return value is answered) | {"op":"close","label":L} (a real close request) |
// {"op":"snapshot","label":L,"path":P} | {"op":"drop_files","paths":[...]} (files dropped on
// the workspace window, delivered as its drag handler delivers them) | {"op":"quit"} |
// {"op":"stack"} (the labels from the bottom window to the top one) | {"op":"ctrl_q"} (Ctrl+Q
// typed through the X server into the window that has the keyboard focus) | {"op":"clipboard"}
// (the text the program's clipboard holds, null for none) | {"op":"artifact_requests"} (the path
// of each artifact document the engine asked for, in order) | {"op":"ping"} (answered at once
// by the main loop, no call to the X server on the way: how long the loop takes to get to it) |
// {"op":"type","text":T,"keys":[K...],"delay_ms":N,"label":L} (the text's characters, then the
// named keys such as "Shift+F10", typed through the X server N ms apart into the window with
// the keyboard focus, L's window given the focus first when named; answered once the last key
// is in, with the wall-clock milliseconds of the first, the last and each) | {"op":"mapped"} (every
// viewable window under the X server's root: title, pid, geometry, and whether it is ours) |
// {"op":"screen","path":P} (the whole screen as the X server holds it, as a PNG) |
// {"op":"resize","label":L,"width":W,"height":H} (the window's size asked for, as a user's drag
// of its edge does; its minimum size holds) | {"op":"watch","on":B} (on: the main loop watched
// from now; off: answered with each stall of the loop past 12 ms and the time each key press
// reached the program, wall-clock milliseconds, and the watch ended)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <optional>
#include <unistd.h>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "core/local_store.hpp"
#include "e2e_x11.hpp"
#include "commands/dispatcher.hpp"
#include "features/artifact_documents.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "windows/workspace_window.hpp"

using namespace orv;

namespace {

App* running_app = nullptr;
FolderStates* running_states = nullptr;
std::vector<std::string> artifact_requests;

void answer(const Json& id, const Json& body) {
  Json line = Json::object();
  line["id"] = id;
  line["result"] = body;
  std::cout << "E2E " << line.dump() << std::endl;
}

// How many different pixel values the picture has: a blank page has one or two.
int distinct_colors(const std::string& path) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return 0;
  }
  cairo_surface_flush(image);
  int width = cairo_image_surface_get_width(image);
  int height = cairo_image_surface_get_height(image);
  int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  std::set<std::uint32_t> seen;
  for (int y = 0; y < height && seen.size() < 4096; y += 2) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width; x += 2) seen.insert(row[x]);
  }
  cairo_surface_destroy(image);
  return static_cast<int>(seen.size());
}

std::int64_t wall_ms() { return g_get_real_time() / 1000; }

// What the main loop did while watched: a 2 ms timer that notes every turn it came late to,
// and each key press as GDK hands it to GTK.
struct LoopWatch {
  guint timer = 0;
  std::int64_t last_ms = 0;
  Json stalls = Json::array();  // [at, ms]: the loop came back at `at` after `ms`
  Json keys = Json::array();
};
LoopWatch loop_watch;

void watch_loop(bool on) {
  if (loop_watch.timer) g_source_remove(loop_watch.timer);
  loop_watch = LoopWatch{};
  if (!on) return;
  loop_watch.last_ms = wall_ms();
  loop_watch.timer = g_timeout_add(2, [](gpointer) -> gboolean {
    std::int64_t now = wall_ms();
    if (now - loop_watch.last_ms > 12) loop_watch.stalls.push_back(Json::array({now, now - loop_watch.last_ms}));
    loop_watch.last_ms = now;
    return G_SOURCE_CONTINUE;
  }, nullptr);
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  gdk_event_handler_set([](GdkEvent* event, gpointer) {
    if (loop_watch.timer && event->type == GDK_KEY_PRESS && !event->key.is_modifier) loop_watch.keys.push_back(wall_ms());
    gtk_main_do_event(event);
  }, nullptr, nullptr);
}

GtkWindow* toplevel_of(GtkPlatform& platform, const std::string& label) {
  WebKitWebView* view = platform.web_view(label);
  if (!view) return nullptr;
  return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

Json stacking(GtkPlatform& platform) {
  std::vector<std::pair<std::string, GtkWidget*>> shown;
  for (const auto& label : platform.window_labels()) {
    GtkWindow* w = toplevel_of(platform, label);
    if (w && gtk_widget_get_visible(GTK_WIDGET(w))) shown.emplace_back(label, GTK_WIDGET(w));
  }
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : shown) widgets.push_back(w);
  Json order = Json::array();
  for (int index : e2e_x11::stacking_order(widgets)) order.push_back(shown[index].first);
  return order;
}

void handle_request(GtkPlatform& platform, const std::string& text) {
  Json request = Json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    answer(nullptr, Json{{"error", "bad request"}});
    return;
  }
  Json id = request.value("id", Json(nullptr));
  std::string op = request.value("op", "");
  std::string label = request.value("label", "");
  if (op == "ping") {
    answer(id, Json{{"ok", true}});
  } else if (op == "windows") {
    Json list = Json::array();
    for (const auto& l : platform.window_labels()) {
      Json w = Json::object();
      w["label"] = l;
      auto t = platform.title(l);
      w["title"] = t ? Json(*t) : Json(nullptr);
      auto v = platform.is_visible(l);
      w["visible"] = v ? Json(*v) : Json(nullptr);
      if (auto p = platform.outer_position(l)) w["position"] = {p->x, p->y};
      if (auto s = platform.outer_size(l)) w["outer_size"] = {s->width, s->height};
      if (auto s = platform.inner_size(l)) w["inner_size"] = {s->width, s->height};
      auto u = platform.current_url(l);
      w["url"] = u ? Json(*u) : Json(nullptr);
      GtkWindow* top = toplevel_of(platform, l);
      w["focused"] = top && gtk_window_is_active(top);
      list.push_back(w);
    }
    answer(id, list);
  } else if (op == "eval") {
    // The body runs synchronously; the driver polls for anything that settles later.
    std::string wrapped =
        "(function(){try{var v=(function(){" + request.value("js", "") +
        "})();return JSON.stringify({ok:true,value:v===undefined?null:v});}"
        "catch(e){return JSON.stringify({ok:false,error:String(e&&e.message||e)});}})()";
    platform.eval_script_for_result(label, wrapped, [id](Result<Json> r) {
      if (!r) {
        answer(id, Json{{"ok", false}, {"error", r.error()}});
        return;
      }
      Json v = *r;
      if (v.is_string()) {
        Json parsed = Json::parse(v.get<std::string>(), nullptr, false);
        if (!parsed.is_discarded()) v = parsed;
      }
      answer(id, v);
    });
  } else if (op == "close") {
    WebKitWebView* view = platform.web_view(label);
    if (!view) {
      answer(id, Json{{"error", "no window"}});
      return;
    }
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_window_close(GTK_WINDOW(top));
    answer(id, Json{{"ok", true}});
  } else if (op == "snapshot") {
    std::string path = request.value("path", "");
    platform.snapshot_png(label, path, [id, path](Status s) {
      if (!s) {
        answer(id, Json{{"ok", false}, {"error", s.error()}});
        return;
      }
      answer(id, Json{{"ok", true}, {"distinct_colors", distinct_colors(path)}});
    });
  } else if (op == "trust_certificate") {
    // Lets the test's own https fixture in; the shipped program trusts only the system's roots.
    WebKitWebView* view = platform.web_view(label);
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(request.value("path", "").c_str(), &error);
    if (!view || !cert) {
      answer(id, Json{{"ok", false}, {"error", error ? error->message : "no window"}});
      if (error) g_error_free(error);
      if (cert) g_object_unref(cert);
      return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert,
                                                      request.value("host", "").c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(cert);
    answer(id, Json{{"ok", true}});
  } else if (op == "stack") {
    answer(id, stacking(platform));
  } else if (op == "ctrl_q") {
    answer(id, Json{{"ok", true}});
    e2e_x11::type_ctrl_q();
  } else if (op == "type") {
    std::vector<e2e_x11::Stroke> strokes = e2e_x11::strokes_of_text(request.value("text", ""));
    for (const auto& key : request.value("keys", Json::array())) {
      if (key.is_string()) strokes.push_back(e2e_x11::stroke_of_key(key.get<std::string>()));
    }
    if (!label.empty()) {
      GtkWindow* top = toplevel_of(platform, label);
      if (!top) {
        answer(id, Json{{"ok", false}, {"error", "no window"}});
        return;
      }
      e2e_x11::focus(GTK_WIDGET(top));
    }
    e2e_x11::type_strokes(std::move(strokes), request.value("delay_ms", 0), [id](e2e_x11::Typed typed) {
      if (!typed.ok) {
        answer(id, Json{{"ok", false}, {"error", typed.error}});
        return;
      }
      answer(id, Json{{"ok", true}, {"first_ms", typed.first_ms}, {"last_ms", typed.last_ms},
                      {"count", typed.count}, {"sent_ms", typed.sent_ms}});
    });
  } else if (op == "mapped") {
    Json list = Json::array();
    for (const auto& m : e2e_x11::mapped_windows()) {
      list.push_back(Json{{"id", m.id}, {"title", m.title}, {"pid", m.pid}, {"ours", m.pid == getpid()},
                          {"geometry", {m.x, m.y, m.width, m.height}}});
    }
    answer(id, Json{{"ok", true}, {"windows", list}});
  } else if (op == "screen") {
    std::string error;
    std::string path = request.value("path", "");
    if (!e2e_x11::screenshot_root(path, error)) {
      answer(id, Json{{"ok", false}, {"error", error}});
      return;
    }
    answer(id, Json{{"ok", true}, {"distinct_colors", distinct_colors(path)}});
  } else if (op == "resize") {
    GtkWindow* top = toplevel_of(platform, label);
    if (!top) {
      answer(id, Json{{"ok", false}, {"error", "no window"}});
      return;
    }
    gtk_window_resize(top, request.value("width", 1), request.value("height", 1));
    answer(id, Json{{"ok", true}});
  } else if (op == "drop_files") {
    FileDragEvent drop;
    drop.kind = FileDragEvent::Kind::Dropped;
    for (const auto& path : request.value("paths", Json::array())) {
      if (path.is_string()) drop.paths.push_back(path.get<std::string>());
    }
    if (!running_app || !running_states) {
      answer(id, Json{{"ok", false}, {"error", "not set up"}});
      return;
    }
    emit_file_drag_event(*running_app, running_states->windows, drop);
    answer(id, Json{{"ok", true}});
  } else if (op == "watch") {
    Json seen{{"ok", true}, {"stalls", loop_watch.stalls}, {"keys", loop_watch.keys}};
    watch_loop(request.value("on", false));
    answer(id, seen);
  } else if (op == "artifact_requests") {
    answer(id, Json{{"ok", true}, {"paths", artifact_requests}});
  } else if (op == "clipboard") {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    answer(id, Json{{"ok", true}, {"text", text ? Json(std::string(text)) : Json(nullptr)}});
    g_free(text);
  } else if (op == "quit") {
    answer(id, Json{{"ok", true}});
    platform.exit(0);
  } else {
    answer(id, Json{{"error", "unknown op"}});
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* platform = static_cast<GtkPlatform*>(data);
  if (condition & (G_IO_HUP | G_IO_ERR)) return G_SOURCE_REMOVE;
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_NORMAL && line) {
    std::string text(line, length);
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) handle_request(*platform, text);
    return G_SOURCE_CONTINUE;
  }
  g_free(line);
  return status == G_IO_STATUS_EOF ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orvanel_e2e <fixture origin> [application id]\n";
    return 2;
  }
  std::string origin = argv[1];  // http://127.0.0.1:PORT
  std::string hostport = origin.substr(origin.find("://") + 3);

  RunOptions options;
  // Both providers live on the fixture server, told apart by path.
  options.hosts.chatgpt = {hostport};
  options.hosts.claude = {hostport};
  options.hosts.schemes = {"http"};
  options.hosts.chatgpt_start_url = origin + "/chatgpt/";
  options.hosts.claude_start_url = origin + "/claude/";
  options.single_instance = true;
  if (argc > 2) options.application_id = argv[2];
  std::int64_t watchdog_per_mille = 1000;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const std::string& flag) -> std::optional<std::string> {
      if (arg.rfind(flag + "=", 0) != 0) return std::nullopt;
      return arg.substr(flag.size() + 1);
    };
    auto host_of = [](const std::string& o) { return o.substr(o.find("://") + 3); };
    if (auto v = value("--chatgpt-start")) {
      options.hosts.chatgpt_start_url = *v;
    } else if (auto v = value("--claude-origin")) {
      options.hosts.claude = {host_of(*v)};
      options.hosts.claude_start_url = *v + "/";
    } else if (auto v = value("--sign-in-origin")) {
      options.hosts.chatgpt_sign_in = {host_of(*v)};
      options.hosts.claude_sign_in = {host_of(*v)};
    } else if (auto v = value("--watchdog-per-mille")) {
      watchdog_per_mille = std::stoll(*v);
    } else if (auto v = value("--hold-store-check")) {
      // The store's check waits until the test makes this file: what a start does meanwhile
      // is then the test's to choose, not the machine's speed.
      options.store_check = [release = std::string(*v)](const std::filesystem::path& db_path) {
        while (!std::filesystem::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return check_local_store(db_path);
      };
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  options.after_setup = [watchdog_per_mille](GtkPlatform& platform, App& app, FolderStates& states) {
    running_app = &app;
    running_states = &states;
    states.bridge.watchdog_per_mille = watchdog_per_mille;
    // The program's own artifact handler, each request noted: how often an opening loads its document.
    platform.set_artifact_handler([&app](const std::string& path) -> std::optional<AssetResponse> {
      artifact_requests.push_back(path);
      return serve_artifact_document(app.database_path, path);
    });
    // The first load-finished of the workspace page, for the start-up benchmark.
    platform.set_page_load_handler(kWorkspaceLabel, [](const std::string&, PageLoadKind kind,
                                                       const std::string&) {
      static bool reported = false;
      if (kind != PageLoadKind::Finished || reported) return;
      reported = true;
      std::cout << "E2E {\"loaded\":true}" << std::endl;
    });
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_stdin, &platform);
    std::cout << "E2E {\"ready\":true}" << std::endl;
  };
  return run_orvanel(options);
}
