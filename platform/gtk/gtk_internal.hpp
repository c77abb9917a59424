#pragma once
// What the files of the WebKitGTK backend share: the main-thread queue, one record per window,
// the backend's state, and the hooks each file installs. Not for use outside platform/gtk.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <set>

#include "platform/gtk/gtk_platform.hpp"

namespace orv {
namespace gtk_detail {

inline std::string take_gstr(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

inline std::string dump_json(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline bool has_scheme(const std::string& url) {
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

  void post(std::function<void()> work);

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

  static gboolean drain(gpointer p);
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
  bool isolated = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WindowEventHandler on_event;
  NavigationHandler on_navigation;
  PageLoadHandler on_page_load;
  DownloadHandler on_download;
  LoadFailedHandler on_load_failed;
  FileDragHandler on_file_drag;
  bool file_drag_inside = false;
  std::string tls_failed_uri;  // the address whose load last met a certificate problem
  // The last navigations the view was asked about, newest last: a download carries no word of
  // who started it, so it takes the user gesture of the navigation to its address.
  struct RecentNavigation {
    std::string url;
    bool user_gesture = false;
  };
  std::deque<RecentNavigation> recent_navigations;
  Point last_position;
  Size last_size;
  bool geometry_known = false;
  bool destroyed = false;
  // An app page's first load has finished (or can no longer): the held loads may go.
  bool first_load_done = false;
  // The address of a web page's first load, held while an app page's first load is on its way.
  std::string held_url;
  // The document standing in the view: its address, and whether the load under way has put
  // a document of its own there yet.
  std::string committed_url;
  bool load_committed = false;

  ~Win() {
    if (content) g_object_unref(content);
  }
};

// Evaluates the script in the page's own world; the callback (may be empty) gets the value.
void evaluate_in_page(WebKitWebView* view, const std::string& script, EvalCallback done);

// Hooks each file of the backend installs on a new window or on the web context.
void connect_window_signals(Win& win);              // signals.cpp
void connect_app_signals(GtkPlatform::Impl& impl);  // signals.cpp
void connect_page_calls(Win& win);                  // page_calls.cpp
void connect_downloads(GtkPlatform::Impl& impl);    // downloads.cpp
void register_app_scheme(GtkPlatform::Impl& impl);  // app_scheme.cpp
// The web context of isolated windows, made at the first one: website data that lives only in
// memory, the artifact scheme, and every download refused (app_scheme.cpp).
WebKitWebContext* isolated_context(GtkPlatform::Impl& impl);

// The persistent store of cookies, storage and cache under the folder, created so that
// everything in it is the user's alone (website_data.cpp).
Result<WebKitWebsiteDataManager*> open_website_data(const std::string& base);

}  // namespace gtk_detail

struct GtkPlatform::Impl {
  using Win = gtk_detail::Win;
  using MainQueue = gtk_detail::MainQueue;
  GtkPlatformOptions options;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebContext* app_context = nullptr;  // the app's own pages': a memory watch of their own
  WebKitWebContext* isolated_context = nullptr;  // isolated windows' own, made when first needed
  WebKitWebsiteDataManager* data = nullptr;
  std::map<std::string, std::shared_ptr<Win>> windows;
  mutable std::mutex labels_mutex;
  std::set<std::string> labels;  // mirror of windows for emit() from other threads
  CallHandler on_call;
  AssetHandler on_asset;
  AssetHandler on_artifact;
  RunEventHandler on_run;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  int exit_status = 0;
  bool exit_requested = false;
  bool activated = false;
  bool running = false;
  bool clipboard_used = false;
  bool held_loads_guarded = false;  // a guard is set for the held first loads
  GtkPlatform* self = nullptr;  // set while the loop runs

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
  // Whether a new web page's first load waits: an app page's first load is still on its way.
  bool app_page_loading() const;
  // Starts the held first loads once no app page's first load is on its way (or at once).
  void release_held_loads(bool at_once = false);
};

}  // namespace orv
