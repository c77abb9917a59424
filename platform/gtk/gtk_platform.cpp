#include "platform/gtk/gtk_platform.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include "core/text.hpp"
#include "platform/gtk/bridge_scripts.hpp"

namespace orv {
namespace {

constexpr const char* kHandlerName = "orvanel";

std::string take_gstr(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string dump_json(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool has_scheme(const std::string& url) {
  char* scheme = g_uri_parse_scheme(url.c_str());
  bool ok = scheme != nullptr;
  g_free(scheme);
  return ok;
}

// Work for the main thread, run in the order it was posted from any thread. Native-to-page
// traffic (events, call answers, evaluation) all goes through it, so an event emitted before a
// call is answered reaches the page first.
struct MainQueue : std::enable_shared_from_this<MainQueue> {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  std::size_t outstanding = 0;  // posted and not yet run
  bool scheduled = false;
  bool closed = false;

  void post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(std::move(work));
    ++outstanding;
    if (scheduled) return;
    scheduled = true;
    auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep, [](gpointer p) {
      delete static_cast<std::shared_ptr<MainQueue>*>(p);
    });
  }

  bool is_closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }

  // True on the main thread when nothing posted earlier still waits, so work may run at once
  // without overtaking anything.
  bool can_run_now() {
    if (!g_main_context_is_owner(g_main_context_default())) return false;
    std::lock_guard<std::mutex> lock(mutex);
    return outstanding == 0 && !closed;
  }

  static gboolean drain(gpointer p) {
    MainQueue& q = **static_cast<std::shared_ptr<MainQueue>*>(p);
    std::deque<std::function<void()>> batch;
    bool closed;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      batch.swap(q.items);
      q.scheduled = false;
      closed = q.closed;
    }
    for (auto& work : batch) {
      if (!closed) {
        try {
          work();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[platform] main-thread work failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "[platform] main-thread work failed\n");
        }
      }
      work = nullptr;
      std::lock_guard<std::mutex> lock(q.mutex);
      --q.outstanding;
    }
    return G_SOURCE_REMOVE;
  }
};

// The pending answer of one page call. Released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

struct Win : std::enable_shared_from_this<Win> {
  GtkPlatform::Impl* owner = nullptr;
  std::string label;
  bool app_page = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WindowEventHandler on_event;
  NavigationHandler on_navigation;
  PageLoadHandler on_page_load;
  DownloadHandler on_download;
  FileDragHandler on_file_drag;
  bool file_drag_inside = false;
  Point last_position;
  Size last_size;
  bool geometry_known = false;
  bool destroyed = false;

  ~Win() {
    if (content) g_object_unref(content);
  }
};

}  // namespace

struct GtkPlatform::Impl {
  GtkPlatformOptions options;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data = nullptr;
  std::map<std::string, std::shared_ptr<Win>> windows;
  mutable std::mutex labels_mutex;
  std::set<std::string> labels;  // mirror of windows for emit() from other threads
  CallHandler on_call;
  AssetHandler on_asset;
  RunEventHandler on_run;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  int exit_status = 0;
  bool exit_requested = false;
  bool activated = false;
  bool running = false;
  bool clipboard_used = false;

  std::shared_ptr<Win> find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  std::shared_ptr<Win> find_view(WebKitWebView* view) const {
    for (auto& [label, w] : windows)
      if (w->view == view) return w;
    return nullptr;
  }
  void run_event(const RunEvent& ev) {
    RunEventHandler h = on_run;
    if (h) h(ev);
  }
  bool any_visible() const {
    for (auto& [label, w] : windows)
      if (gtk_widget_get_visible(w->window)) return true;
    return false;
  }

  void handle_call(Win& win, JSCValue* message, WebKitScriptMessageReply* reply);
  void serve_asset(WebKitURISchemeRequest* request);
  void window_destroyed(Win& win);
};

namespace {

// --- window signals ---

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  WindowEventHandler h = win->on_event;
  if (!h) return FALSE;
  WindowEvent ev{WindowEventKind::CloseRequested, false};
  h(win->label, ev);
  return ev.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  win->owner->window_destroyed(*win);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  Point pos;
  Size size;
  gtk_window_get_position(GTK_WINDOW(widget), &pos.x, &pos.y);
  gtk_window_get_size(GTK_WINDOW(widget), &size.width, &size.height);
  bool moved = !win->geometry_known || !(pos == win->last_position);
  bool resized = !win->geometry_known || !(size == win->last_size);
  win->geometry_known = true;
  win->last_position = pos;
  win->last_size = size;
  WindowEventHandler h = win->on_event;
  if (h && moved) {
    WindowEvent ev{WindowEventKind::Moved, false};
    h(win->label, ev);
  }
  if (h && resized && !win->destroyed) {
    WindowEvent ev{WindowEventKind::Resized, false};
    h(win->label, ev);
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  WindowEventHandler h = win->on_event;
  if (h) {
    WindowEvent ev{event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused, false};
    h(win->label, ev);
  }
  return FALSE;
}

// --- web view signals ---

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The program never opens windows on a page's behalf.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  NavigationHandler h = win->on_navigation;
  if (!h) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  NavigationRequest req;
  req.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  req.user_gesture = webkit_navigation_action_is_user_gesture(action);
  // WebKitGTK asks this for sub-frames too but does not say for which frame; only a load
  // aimed at a named frame is known to be a sub-frame's.
  const char* frame = webkit_navigation_action_get_frame_name(action);
  req.main_frame = !(frame && *frame);
  bool allow = true;
  try {
    allow = h(win->label, req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[platform] navigation handler failed: %s\n", e.what());
    allow = false;
  }
  if (allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto win = static_cast<Win*>(data)->shared_from_this();
  PageLoadHandler h = win->on_page_load;
  if (!h) return;
  const char* uri = webkit_web_view_get_uri(view);
  h(win->label, event == WEBKIT_LOAD_STARTED ? PageLoadKind::Started : PageLoadKind::Finished,
    uri ? uri : "");
}

// --- file drags from outside ---
// Handlers connected here run before the web view's own, and answering TRUE keeps a file drag
// away from it; drags of anything but files go on to the page as usual.

bool is_file_drag(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

void deliver_file_drag(Win& win, FileDragEvent::Kind kind, std::vector<std::string> paths = {}) {
  FileDragHandler h = win.on_file_drag;
  if (h) h(win.label, FileDragEvent{kind, std::move(paths)});
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  if (!win->on_file_drag || !is_file_drag(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!win->file_drag_inside) {
    win->file_drag_inside = true;
    deliver_file_drag(*win, FileDragEvent::Kind::Entered);
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  if (!win->on_file_drag || !win->file_drag_inside) return;
  win->file_drag_inside = false;
  deliver_file_drag(*win, FileDragEvent::Kind::Left);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  if (!win->on_file_drag || !is_file_drag(context)) return FALSE;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  if (!win->on_file_drag || !is_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  win->file_drag_inside = false;
  deliver_file_drag(*win, FileDragEvent::Kind::Dropped, std::move(paths));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  win->owner->handle_call(*win, message, reply);
  return TRUE;
}

// --- downloads ---

struct DownloadState {
  std::weak_ptr<int> alive;
  GtkPlatform::Impl* owner;
  std::string label;
  std::string url;
  std::string destination;
  bool failed = false;
  bool refused = false;
  bool reported = false;  // a handler saw the request
};

DownloadHandler download_handler(DownloadState& s) {
  if (s.alive.expired()) return nullptr;
  auto win = s.owner->find(s.label);
  return win ? win->on_download : nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& s = *static_cast<DownloadState*>(data);
  DownloadHandler h = download_handler(s);
  if (!h) return FALSE;  // WebKit's own choice
  DownloadEvent ev;
  ev.kind = DownloadEvent::Kind::Requested;
  ev.url = s.url;
  ev.suggested_name = suggested ? suggested : "";
  bool go = false;
  try {
    go = h(s.label, ev);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[platform] download handler failed: %s\n", e.what());
  }
  s.reported = true;
  if (go && ev.destination.empty()) {
    std::string name = take_gstr(g_path_get_basename(ev.suggested_name.c_str()));
    if (name.empty() || name == "." || name == "/" || name == "..") name = "download";
    const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string dir = dl ? dl : std::string(g_get_home_dir()) + "/Downloads";
    ev.destination = dir + "/" + name;
  }
  if (!go) {
    s.refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  GError* error = nullptr;
  std::string uri = take_gstr(g_filename_to_uri(ev.destination.c_str(), nullptr, &error));
  if (error) {
    std::fprintf(stderr, "[platform] bad download destination: %s\n", error->message);
    g_error_free(error);
    s.refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  s.destination = ev.destination;
  webkit_download_set_destination(download, uri.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->failed = true;
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto& s = *static_cast<DownloadState*>(data);
  if (!s.reported || s.refused) return;
  DownloadHandler h = download_handler(s);
  if (!h) return;
  DownloadEvent ev;
  ev.kind = DownloadEvent::Kind::Finished;
  ev.url = s.url;
  ev.destination = s.destination;
  ev.success = !s.failed;
  try {
    h(s.label, ev);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[platform] download handler failed: %s\n", e.what());
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto* s = new DownloadState{impl->alive, impl, {}, {}, {}};
  if (WebKitWebView* view = webkit_download_get_web_view(download))
    if (auto win = impl->find_view(view)) s->label = win->label;
  if (WebKitURIRequest* req = webkit_download_get_request(download))
    s->url = webkit_uri_request_get_uri(req);
  g_object_set_data_full(G_OBJECT(download), "orvanel-download", s,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), s);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), s);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), s);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkPlatform::Impl*>(data)->serve_asset(request);
}

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (!impl->activated) {
    impl->activated = true;
    impl->run_event(RunEvent{RunEventKind::Ready, false});
  } else {
    impl->run_event(RunEvent{RunEventKind::Reopen, impl->any_visible()});
  }
}

bool valid_header_text(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

// --- page calls ---

void GtkPlatform::Impl::handle_call(Win& win, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply);
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  std::shared_ptr<JSCContext> js_ref(js, [](JSCContext* c) { g_object_unref(c); });
  auto q = queue;
  // The answer may come from any thread; it is handed to the page on the main thread, behind
  // whatever was queued for the page before it.
  Responder responder([q, pending, js_ref](bool ok, const Json& v) mutable {
    std::string text = ok ? dump_json(v) : (v.is_string() ? v.get<std::string>() : dump_json(v));
    auto p = std::move(pending);
    auto c = std::move(js_ref);
    auto deliver = [p, c, ok, text] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(c.get(), text.c_str());
        webkit_script_message_reply_return_value(p->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(p->reply, text.c_str());
      }
    };
    if (q->can_run_now())
      deliver();
    else
      q->post(std::move(deliver));
  });

  auto text_property = [&](const char* name, std::string& out, std::size_t limit) -> std::string {
    JSCValue* v = jsc_value_object_get_property(message, name);
    std::string error;
    if (!v || !jsc_value_is_string(v)) {
      error = fill("malformed page call: \"{}\" is not a text", {name});
    } else {
      JSCValue* len = jsc_value_object_get_property(v, "length");
      double n = len ? jsc_value_to_double(len) : 0;
      if (len) g_object_unref(len);
      if (n > static_cast<double>(limit)) {
        error = kPageCallTooLarge;
      } else {
        out = take_gstr(jsc_value_to_string(v));
        if (out.size() > limit) error = kPageCallTooLarge;
      }
    }
    if (v) g_object_unref(v);
    return error;
  };

  if (!jsc_value_is_object(message)) {
    responder.reject("malformed page call: not an object");
    return;
  }
  PageCall call;
  std::string args_text;
  std::string url;
  std::string error = text_property("cmd", call.command, kMaxCommandNameBytes);
  if (error.empty()) error = text_property("args", args_text, kMaxPageCallBytes);
  if (error.empty()) error = text_property("url", url, kMaxCallerUrlBytes);
  if (error.empty()) {
    auto args = read_page_call(call.command, args_text);
    if (args)
      call.args = std::move(*args);
    else
      error = args.error();
  }
  if (!error.empty()) {
    responder.reject(error);
    return;
  }
  call.from.window_label = win.label;
  call.from.top_frame = true;  // the relay lives in top frames only
  call.from.url = url;
  call.from.origin = call_origin_of(url);
  call.reply = responder;
  CallHandler h = on_call;
  if (!h) {
    responder.reject(fill("Command {} not found", {call.command}));
    return;
  }
  try {
    h(std::move(call));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  } catch (...) {
    responder.reject("the command failed");
  }
}

// --- the app's files ---

void GtkPlatform::Impl::serve_asset(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto win = view ? find_view(view) : nullptr;
  if (!win || !win->app_page) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                    "the app's files are served to its own pages only");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(kAppOrigin) + "/";
  std::optional<AssetResponse> found;
  if (uri.rfind(prefix, 0) == 0) {
    std::string path = uri.substr(prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    AssetHandler h = on_asset;
    if (h) {
      try {
        found = h(path);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[platform] asset handler failed: %s\n", e.what());
      }
    }
  }
  AssetResponse r = found ? std::move(*found) : AssetResponse{404, "text/plain", "not found", {}};
  if (r.content_type.empty() || !valid_header_text(r.content_type))
    r.content_type = "application/octet-stream";
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  int status = (r.status >= 100 && r.status <= 599) ? r.status : 500;
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // Once headers are set, Content-Type must be among them or the page refuses scripts.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (auto& [name, value] : r.headers) {
    if (name.empty() || !valid_header_text(name) || !valid_header_text(value) ||
        name.find(':') != std::string::npos)
      continue;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void GtkPlatform::Impl::window_destroyed(Win& win) {
  if (win.destroyed) return;
  win.destroyed = true;
  auto keep = win.shared_from_this();
  g_signal_handlers_disconnect_by_data(win.content, &win);
  g_signal_handlers_disconnect_by_data(win.view, &win);
  g_signal_handlers_disconnect_by_data(win.window, &win);
  windows.erase(win.label);
  {
    std::lock_guard<std::mutex> lock(labels_mutex);
    labels.erase(win.label);
  }
  WindowEventHandler h = win.on_event;
  if (h) {
    WindowEvent ev{WindowEventKind::Destroyed, false};
    h(win.label, ev);
  }
}

// --- construction ---

Result<std::unique_ptr<GtkPlatform>> GtkPlatform::create(GtkPlatformOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  if (!g_application_id_is_valid(options.application_id.c_str()))
    return fail(fill("invalid application id: {}", {options.application_id}));
  auto impl = std::make_unique<Impl>();
  if (options.website_data_dir.empty())
    options.website_data_dir =
        std::string(g_get_user_data_dir()) + "/" + options.application_id + "/webview";
  impl->options = options;
  std::string base = options.website_data_dir;
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0)
    return fail(fill("cannot create the website data folder {}", {base}));
  std::string data_dir = base + "/data";
  std::string cache_dir = base + "/cache";
  impl->data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr);
  if (!impl->data) return fail("cannot set up the website data store");
  std::string cookies = base + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(impl->data), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  impl->context = webkit_web_context_new_with_website_data_manager(impl->data);
  webkit_web_context_register_uri_scheme(impl->context, kAppScheme, on_app_scheme, impl.get(),
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(impl->context), kAppScheme);
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), impl.get());

  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (!options.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl->app = gtk_application_new(options.application_id.c_str(), flags);
  g_signal_connect(impl->app, "activate", G_CALLBACK(on_activate), impl.get());
  return std::unique_ptr<GtkPlatform>(new GtkPlatform(std::move(impl)));
}

GtkPlatform::GtkPlatform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkPlatform::~GtkPlatform() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.queue->mutex);
    s.queue->closed = true;
  }
  s.alive.reset();
  auto windows = s.windows;
  for (auto& [label, w] : windows) {
    w->on_event = nullptr;
    gtk_widget_destroy(w->window);
  }
  s.windows.clear();
  g_signal_handlers_disconnect_by_data(s.context, impl_.get());
  g_signal_handlers_disconnect_by_data(s.app, impl_.get());
  g_object_unref(s.app);
  g_object_unref(s.context);
  g_object_unref(s.data);
}

// --- windows ---

Status GtkPlatform::create_window(const WindowOptions& o) {
  Impl& s = *impl_;
  if (auto st = check_new_label(o.label, s.find(o.label) != nullptr); !st) return st;
  std::string url;
  if (o.app_page) {
    std::string path = o.url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    url = std::string(kAppOrigin) + "/" + path;
  } else {
    if (!has_scheme(o.url)) return fail(fill("not an absolute address: {}", {o.url}));
    url = o.url;
  }

  auto win = std::make_shared<Win>();
  win->owner = &s;
  win->label = o.label;
  win->app_page = o.app_page;
  // One content manager per view: which manager received a message is the caller's identity.
  win->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(win->content,
                                                                         kHandlerName, kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect(win->content, signal.c_str(), G_CALLBACK(on_script_message), win.get());
  auto add_script = [&](const char* source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr);
    webkit_user_content_manager_add_script(win->content, script);
    webkit_user_script_unref(script);
  };
  add_script(gtk_scripts::kRelay, kBridgeWorld);
  add_script(gtk_scripts::kInternals, nullptr);
  for (auto& script : o.init_scripts) add_script(script.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings, o.user_agent.c_str());
  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context,
                                           "user-content-manager", win->content, "settings",
                                           settings, nullptr));
  g_object_unref(settings);

  GtkWindow* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  win->window = GTK_WIDGET(w);
  gtk_window_set_title(w, o.title.c_str());
  if (o.inner_size) gtk_window_set_default_size(w, o.inner_size->width, o.inner_size->height);
  if (o.min_size) {
    GdkGeometry hints{};
    hints.min_width = o.min_size->width;
    hints.min_height = o.min_size->height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, o.resizable);
  gtk_window_set_decorated(w, o.decorations);
  if (o.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(win->view));
  gtk_widget_show(GTK_WIDGET(win->view));

  Win* raw = win.get();
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(win->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(win->view, "drag-motion", G_CALLBACK(on_drag_motion), raw);
  g_signal_connect(win->view, "drag-leave", G_CALLBACK(on_drag_leave), raw);
  g_signal_connect(win->view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
  g_signal_connect(win->view, "drag-data-received", G_CALLBACK(on_drag_data_received), raw);

  s.windows[o.label] = win;
  {
    std::lock_guard<std::mutex> lock(s.labels_mutex);
    s.labels.insert(o.label);
  }
  webkit_web_view_load_uri(win->view, url.c_str());
  if (o.visible) gtk_window_present(w);
  return ok_status();
}

bool GtkPlatform::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> GtkPlatform::window_labels() const {
  std::vector<std::string> out;
  for (auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

Status GtkPlatform::close_window(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_destroy(w->window);
  return ok_status();
}

Status GtkPlatform::show_window(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_show(w->window);
  return ok_status();
}

Status GtkPlatform::hide_window(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_hide(w->window);
  return ok_status();
}

Status GtkPlatform::focus_window(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_present(GTK_WINDOW(w->window));
  return ok_status();
}

Result<bool> GtkPlatform::is_visible(const std::string& label) const {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}

Status GtkPlatform::set_title(const std::string& label, const std::string& title) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  return ok_status();
}

Result<std::string> GtkPlatform::title(const std::string& label) const {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(t ? t : "");
}

Result<Point> GtkPlatform::outer_position(const std::string& label) const {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  Point p;
  gtk_window_get_position(GTK_WINDOW(w->window), &p.x, &p.y);
  return p;
}

Status GtkPlatform::set_outer_position(const std::string& label, Point position) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_move(GTK_WINDOW(w->window), position.x, position.y);
  return ok_status();
}

Result<Size> GtkPlatform::outer_size(const std::string& label) const {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  Size size;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (gdk && gtk_widget_get_visible(w->window)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    size = {frame.width, frame.height};
  } else {
    gtk_window_get_size(GTK_WINDOW(w->window), &size.width, &size.height);
  }
  return size;
}

Result<Size> GtkPlatform::inner_size(const std::string& label) const {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  Size size;
  gtk_window_get_size(GTK_WINDOW(w->window), &size.width, &size.height);
  return size;
}

Status GtkPlatform::set_inner_size(const std::string& label, Size size) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  if (size.width <= 0 || size.height <= 0) return fail("a window size must be positive");
  gtk_window_resize(GTK_WINDOW(w->window), size.width, size.height);
  return ok_status();
}

Status GtkPlatform::start_dragging(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer to drag the window with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
  return ok_status();
}

void GtkPlatform::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  if (auto w = impl_->find(label)) w->on_event = std::move(handler);
}

// --- web views ---

Result<std::string> GtkPlatform::current_url(const std::string& label) const {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri ? uri : "");
}

Status GtkPlatform::navigate(const std::string& label, const std::string& url) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  if (!has_scheme(url)) return fail(fill("not an absolute address: {}", {url}));
  webkit_web_view_load_uri(w->view, url.c_str());
  return ok_status();
}

Status GtkPlatform::reload(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  webkit_web_view_reload(w->view);
  return ok_status();
}

Status GtkPlatform::add_init_script(const std::string& label, const std::string& script) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, s);
  webkit_user_script_unref(s);
  return ok_status();
}

namespace {

struct EvalRequest {
  EvalCallback done;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalRequest> req(static_cast<EvalRequest*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!req->done) {
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    return;
  }
  if (!value) {
    std::string text = error && error->message ? error->message : "the script failed";
    if (error) g_error_free(error);
    req->done(fail(text));
    return;
  }
  Json out = nullptr;
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    std::string text = take_gstr(jsc_value_to_json(value, 0));
    if (!text.empty()) {
      out = Json::parse(text, nullptr, false);
      if (out.is_discarded()) out = nullptr;
    }
  }
  g_object_unref(value);
  req->done(std::move(out));
}

}  // namespace

Status GtkPlatform::eval_script(const std::string& label, const std::string& script) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  auto* req = new EvalRequest{nullptr};
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_eval_done, req);
  return ok_status();
}

void GtkPlatform::eval_script_for_result(const std::string& label, const std::string& script,
                                         EvalCallback done) {
  auto w = impl_->find(label);
  if (!w) {
    if (done) impl_->queue->post([done, label] { done(no_window(label)); });
    return;
  }
  auto* req = new EvalRequest{std::move(done)};
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_eval_done, req);
}

void GtkPlatform::set_navigation_handler(const std::string& label, NavigationHandler handler) {
  if (auto w = impl_->find(label)) w->on_navigation = std::move(handler);
}

void GtkPlatform::set_page_load_handler(const std::string& label, PageLoadHandler handler) {
  if (auto w = impl_->find(label)) w->on_page_load = std::move(handler);
}

void GtkPlatform::set_download_handler(const std::string& label, DownloadHandler handler) {
  if (auto w = impl_->find(label)) w->on_download = std::move(handler);
}

void GtkPlatform::set_file_drag_handler(const std::string& label, FileDragHandler handler) {
  if (auto w = impl_->find(label)) w->on_file_drag = std::move(handler);
}

namespace {

struct ClearRequest {
  WebKitWebsiteDataManager* data;
  std::vector<std::string> hosts;
};

bool host_matches(const std::string& entry, const std::string& host) {
  auto below = [](const std::string& sub, const std::string& parent) {
    return sub.size() > parent.size() &&
           sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
           sub[sub.size() - parent.size() - 1] == '.';
  };
  return entry == host || below(entry, host) || below(host, entry);
}

void on_data_removed(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                 &error)) {
    std::fprintf(stderr, "[platform] clearing website data failed: %s\n",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
}

void on_data_fetched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClearRequest> req(static_cast<ClearRequest*>(data));
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  GList* all = webkit_website_data_manager_fetch_finish(manager, result, &error);
  if (error) {
    std::fprintf(stderr, "[platform] reading website data failed: %s\n", error->message);
    g_error_free(error);
  }
  GList* chosen = nullptr;
  for (GList* it = all; it; it = it->next) {
    auto* entry = static_cast<WebKitWebsiteData*>(it->data);
    const char* raw = webkit_website_data_get_name(entry);
    std::string name = raw ? take_gstr(g_ascii_strdown(raw, -1)) : "";
    for (auto& host : req->hosts)
      if (host_matches(name, host)) {
        chosen = g_list_prepend(chosen, entry);
        break;
      }
  }
  if (chosen)
    webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_ALL, chosen, nullptr,
                                       on_data_removed, nullptr);
  g_list_free(chosen);
  g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
  g_object_unref(req->data);
}

}  // namespace

Status GtkPlatform::clear_website_data(const std::vector<std::string>& hosts) {
  std::vector<std::string> wanted;
  for (auto& h : hosts) {
    std::string host = take_gstr(g_ascii_strdown(h.c_str(), -1));
    while (!host.empty() && host.front() == '.') host.erase(0, 1);
    if (host.empty() || host.find_first_of("/:@ \t\r\n") != std::string::npos)
      return fail(fill("not a host name: {}", {h}));
    wanted.push_back(host);
  }
  if (wanted.empty()) return ok_status();
  auto* req = new ClearRequest{WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(impl_->data)),
                               std::move(wanted)};
  webkit_website_data_manager_fetch(impl_->data, WEBKIT_WEBSITE_DATA_ALL, nullptr,
                                    on_data_fetched, req);
  return ok_status();
}

// --- page calls and events ---

void GtkPlatform::set_call_handler(CallHandler handler) { impl_->on_call = std::move(handler); }
void GtkPlatform::set_asset_handler(AssetHandler handler) { impl_->on_asset = std::move(handler); }

Status GtkPlatform::emit(const std::string& label, const std::string& event, const Json& payload) {
  {
    std::lock_guard<std::mutex> lock(impl_->labels_mutex);
    if (!impl_->labels.count(label)) return no_window(label);
  }
  std::string script = "window.__ORVANEL_INTERNALS__ && window.__ORVANEL_INTERNALS__.emit(" +
                       dump_json(Json(event)) + ", " + dump_json(payload) + ")";
  Impl* s = impl_.get();
  impl_->queue->post([s, label, script = std::move(script)] {
    auto w = s->find(label);
    if (!w) return;
    webkit_web_view_evaluate_javascript(w->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_eval_done, new EvalRequest{nullptr});
  });
  return ok_status();
}

// --- loop and threads ---

void GtkPlatform::set_run_event_handler(RunEventHandler handler) {
  impl_->on_run = std::move(handler);
}

int GtkPlatform::run() {
  Impl& s = *impl_;
  GApplication* app = G_APPLICATION(s.app);
  if (s.exit_requested) return s.exit_status;
  if (!g_application_get_is_registered(app)) {
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      // Without a session bus there is no single instance; run alone rather than not at all.
      std::fprintf(stderr, "[platform] single-instance registration failed: %s\n",
                   error ? error->message : "unknown error");
      if (error) g_error_free(error);
      g_application_set_flags(app, static_cast<GApplicationFlags>(g_application_get_flags(app) |
                                                                   G_APPLICATION_NON_UNIQUE));
      if (!g_application_register(app, nullptr, nullptr)) return 1;
    }
  }
  if (g_application_get_is_remote(app)) {
    // Another process of this program runs: the run hands it "activate" and returns.
    g_application_run(app, 0, nullptr);
    return 0;
  }
  s.running = true;
  g_application_hold(app);
  int status = g_application_run(app, 0, nullptr);
  s.running = false;
  if (s.clipboard_used) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  s.run_event(RunEvent{RunEventKind::Exit, false});
  return s.exit_requested ? s.exit_status : status;
}

void GtkPlatform::exit(int status) {
  Impl& s = *impl_;
  if (s.exit_requested) return;
  s.exit_requested = true;
  s.exit_status = status;
  s.run_event(RunEvent{RunEventKind::ExitRequested, false});
  if (s.running) {
    g_application_release(G_APPLICATION(s.app));
    g_application_quit(G_APPLICATION(s.app));
  }
}

void GtkPlatform::run_on_main(std::function<void()> work) {
  if (work) impl_->queue->post(std::move(work));
}

namespace {
struct Timer {
  std::shared_ptr<MainQueue> queue;
  std::function<void()> work;
};
}  // namespace

void GtkPlatform::run_after(std::int64_t delay_ms, std::function<void()> work) {
  if (!work) return;
  if (delay_ms < 0) delay_ms = 0;
  if (delay_ms > G_MAXUINT) delay_ms = G_MAXUINT;
  auto* t = new Timer{impl_->queue, std::move(work)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms),
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Timer*>(p);
        if (!t->queue->is_closed()) {
          try {
            t->work();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "[platform] timer work failed: %s\n", e.what());
          }
        }
        return G_SOURCE_REMOVE;
      },
      t, [](gpointer p) { delete static_cast<Timer*>(p); });
}

// --- system services ---

Status GtkPlatform::clipboard_set_text(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return fail("clipboard text is not valid UTF-8");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("no clipboard");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  impl_->clipboard_used = true;
  return ok_status();
}

Status GtkPlatform::open_with_default_handler(const std::string& url) {
  if (!has_scheme(url)) return fail(fill("not an absolute address: {}", {url}));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error && error->message ? error->message : "no handler for the address";
    if (error) g_error_free(error);
    return fail(text);
  }
  return ok_status();
}

std::string GtkPlatform::user_data_dir() const { return g_get_user_data_dir(); }

std::string GtkPlatform::downloads_dir() const {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir) return dir;
  return std::string(g_get_home_dir()) + "/Downloads";
}

// --- for tests and tools ---

namespace {
struct SnapshotRequest {
  std::string path;
  std::function<void(Status)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotRequest> req(static_cast<SnapshotRequest*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Status status = ok_status();
  if (!surface) {
    status = fail(error && error->message ? error->message : "no snapshot");
  } else {
    if (cairo_surface_write_to_png(surface, req->path.c_str()) != CAIRO_STATUS_SUCCESS)
      status = fail(fill("cannot write {}", {req->path}));
    cairo_surface_destroy(surface);
  }
  if (error) g_error_free(error);
  if (req->done) req->done(std::move(status));
}
}  // namespace

void GtkPlatform::snapshot_png(const std::string& label, const std::string& path,
                               std::function<void(Status)> done) {
  auto w = impl_->find(label);
  if (!w) {
    if (done) impl_->queue->post([done, label] { done(no_window(label)); });
    return;
  }
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                               new SnapshotRequest{path, std::move(done)});
}

WebKitWebView* GtkPlatform::web_view(const std::string& label) const {
  auto w = impl_->find(label);
  return w ? w->view : nullptr;
}

}  // namespace orv
