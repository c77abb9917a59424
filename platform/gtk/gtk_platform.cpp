// The WebKitGTK backend: construction, the window methods, the loop and the system services.
// The web-view methods, page calls, the app scheme, signals, downloads, website data and the
// main-thread queue each have their own file beside this one.
#include "platform/gtk/gtk_platform.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "core/console.hpp"
#include "core/text.hpp"
#include "platform/gtk/bridge_scripts.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace orv {

using namespace gtk_detail;

// --- construction ---

namespace {

// The app's own page watches its memory more closely than WebKit's default (the machine's
// memory as the limit): above a third of this limit its web process lets go of what it no longer
// uses (the engine's caches, a collection of the page's garbage, freed heap pages), above a half
// of more. Without it a workspace page once grown large kept its peak for good. The providers'
// pages keep WebKit's default: a long conversation is well above these figures, and would be
// made to let go of its caches every few seconds.
constexpr unsigned kAppPageMemoryLimitMb = 800;
constexpr double kAppPageMemoryPollSeconds = 10;

WebKitWebContext* new_app_page_context(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kAppPageMemoryLimitMb);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kAppPageMemoryPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

// Held first loads go after this long even if the app page's first load never ends (a web
// process that died before it could say so).
constexpr guint kHeldLoadsGuardMs = 10000;

struct HeldLoadsGuard {
  std::weak_ptr<int> alive;
  GtkPlatform::Impl* impl;
};

void guard_held_loads(GtkPlatform::Impl& s) {
  if (s.held_loads_guarded) return;
  s.held_loads_guarded = true;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kHeldLoadsGuardMs,
      [](gpointer data) -> gboolean {
        auto* guard = static_cast<HeldLoadsGuard*>(data);
        if (!guard->alive.expired()) {
          guard->impl->held_loads_guarded = false;
          guard->impl->release_held_loads(true);
        }
        return G_SOURCE_REMOVE;
      },
      new HeldLoadsGuard{s.alive, &s}, [](gpointer data) { delete static_cast<HeldLoadsGuard*>(data); });
}

}  // namespace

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
  auto data = open_website_data(base);
  if (!data) return std::move(data).take_error();
  impl->data = *data;
  impl->context = webkit_web_context_new_with_website_data_manager(impl->data);
  // The same website data: only the process pool, and with it the memory watch, is its own.
  impl->app_context = new_app_page_context(impl->data);
  register_app_scheme(*impl);
  connect_downloads(*impl);

  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (!options.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl->app = gtk_application_new(options.application_id.c_str(), flags);
  // The installed icon carries the application id as its name.
  gtk_window_set_default_icon_name(options.application_id.c_str());
  connect_app_signals(*impl);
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
  // Nothing starts loading while the windows go.
  for (auto& [label, w] : windows) w->held_url.clear();
  for (auto& [label, w] : windows) {
    w->on_event = nullptr;
    // A page stuck in its script would not hear that it is to end.
    if (w->isolated) webkit_web_view_terminate_web_process(w->view);
    gtk_widget_destroy(w->window);
  }
  s.windows.clear();
  g_signal_handlers_disconnect_by_data(s.context, impl_.get());
  g_signal_handlers_disconnect_by_data(s.app, impl_.get());
  g_object_unref(s.app);
  if (s.isolated_context) {
    g_signal_handlers_disconnect_by_data(s.isolated_context, impl_.get());
    g_object_unref(s.isolated_context);
  }
  g_signal_handlers_disconnect_by_data(s.app_context, impl_.get());
  g_object_unref(s.app_context);
  g_object_unref(s.context);
  g_object_unref(s.data);
}

// --- windows ---

namespace {

// The address a new window loads: the app's own origin for an app page, else the absolute one given.
Result<std::string> window_address(const WindowOptions& o) {
  if (o.app_page && !o.isolated) {
    std::string path = o.url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return std::string(kAppOrigin) + "/" + path;
  }
  if (!has_scheme(o.url)) return fail(fill("not an absolute address: {}", {o.url}));
  return o.url;
}

// Our scripts at every document's start: the relay in its own world, the internals and the
// window's own. An isolated page has no way to the native side: no handler, no relay, no scripts.
void add_page_scripts(Win& win, const WindowOptions& o) {
  if (o.isolated) return;
  connect_page_calls(win);
  auto add_script = [&](const char* source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr);
    webkit_user_content_manager_add_script(win.content, script);
    webkit_user_script_unref(script);
  };
  add_script(gtk_scripts::relay().c_str(), kBridgeWorld);
  add_script(gtk_scripts::internals().c_str(), nullptr);
  for (auto& script : o.init_scripts) add_script(script.c_str(), nullptr);
}

// The window's web view in its context, painted in `background` before its first frame.
void make_web_view(GtkPlatform::Impl& s, Win& win, const WindowOptions& o,
                   const std::optional<ViewColour>& background) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings, o.user_agent.c_str());
  // The app's own pages are painted by the web process itself, not through the compositor's
  // GPU painting: that road kept the tiles, textures and caches of what scrolled by in the
  // system allocator's arenas of its painting threads (a long thread list: some 100 MB, given
  // back neither by the memory watch nor later), and cost the idle workspace about 140 MB more
  // to begin with. A provider's page is left to WebKit's choice.
  if (win.app_page)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebContext* context = o.isolated ? isolated_context(s) : win.app_page ? s.app_context : s.context;
  win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", win.content, "settings",
                                          settings, nullptr));
  g_object_unref(settings);
  if (background) {
    GdkRGBA page_background{background->r / 255.0, background->g / 255.0, background->b / 255.0, 1.0};
    webkit_web_view_set_background_color(win.view, &page_background);
  }
}

// The top-level window around the web view, sized, placed and in the page's colour.
GtkWindow* make_toplevel(Win& win, const WindowOptions& o, const std::optional<ViewColour>& background) {
  GtkWindow* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  win.window = GTK_WIDGET(w);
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
  // Until the web view's first frame arrives (seconds on a loaded machine) the window itself
  // shows: in the page's colour, not the theme's.
  if (background) {
    char css[64];
    std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", background->r & 0xff,
                  background->g & 0xff, background->b & 0xff);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(win.view));
  gtk_widget_show(GTK_WIDGET(win.view));
  return w;
}

}  // namespace

Status GtkPlatform::create_window(const WindowOptions& o) {
  Impl& s = *impl_;
  if (auto st = check_new_label(o.label, s.find(o.label) != nullptr); !st) return st;
  auto address = window_address(o);
  if (!address) return std::move(address).take_error();
  const std::string url = std::move(*address);

  auto win = std::make_shared<Win>();
  win->owner = &s;
  win->label = o.label;
  win->app_page = o.app_page && !o.isolated;
  win->isolated = o.isolated;
  win->content = webkit_user_content_manager_new();
  add_page_scripts(*win, o);
  // The first frame, before the page paints, is the page's colour (not white).
  std::optional<ViewColour> background = o.background;
  if (!background && o.app_page) background = ViewColour{0x0d, 0x11, 0x10};
  make_web_view(s, *win, o, background);
  GtkWindow* w = make_toplevel(*win, o, background);
  connect_window_signals(*win);

  s.windows[o.label] = win;
  {
    std::lock_guard<std::mutex> lock(s.labels_mutex);
    s.labels.insert(o.label);
  }
  // Another web page's first load waits for the app page's: the workspace is what the user
  // looks at first, and that page's process and load would share the CPU and this loop with it.
  // Until it goes, the page is as one whose load has not committed yet, its address the one it
  // is loading.
  if (!win->app_page && !win->isolated && s.app_page_loading()) {
    win->held_url = url;
    guard_held_loads(s);
  } else {
    webkit_web_view_load_uri(win->view, url.c_str());
  }
  if (o.visible) gtk_window_present(w);
  return ok_status();
}

bool GtkPlatform::Impl::app_page_loading() const {
  for (auto& [label, w] : windows)
    if (w->app_page && !w->first_load_done) return true;
  return false;
}

void GtkPlatform::Impl::release_held_loads(bool at_once) {
  if (at_once) {
    for (auto& [label, w] : windows) w->first_load_done = true;
  } else if (app_page_loading()) {
    return;
  }
  auto all = windows;
  for (auto& [label, w] : all) {
    if (w->held_url.empty()) continue;
    std::string url = std::move(w->held_url);
    w->held_url.clear();
    webkit_web_view_load_uri(w->view, url.c_str());
  }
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
  // Showing never takes the focus (focus_window does): a window manager that focuses every
  // newly mapped window would otherwise hand the keys to a provider window kept behind.
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_show(w->window);
  gtk_window_set_focus_on_map(window, TRUE);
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

Result<bool> GtkPlatform::is_focused(const std::string& label) const {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  return static_cast<bool>(gtk_widget_get_visible(w->window) &&
                           gtk_window_is_active(GTK_WINDOW(w->window)));
}

Status GtkPlatform::unminimize_window(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return ok_status();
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
      say_error(std::string("[platform] single-instance registration failed: ") +
                (error ? error->message : "unknown error"));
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
  // SIGTERM and SIGINT end the program the way quitting does; the loop runs the handler.
  auto on_signal = [](gpointer data) -> gboolean {
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    impl->run_event(RunEvent{RunEventKind::QuitRequested, false});
    if (!impl->exit_requested && impl->self) impl->self->exit(0);
    return G_SOURCE_CONTINUE;
  };
  s.self = this;
  guint term = g_unix_signal_add(SIGTERM, on_signal, &s);
  guint intr = g_unix_signal_add(SIGINT, on_signal, &s);
  int status = g_application_run(app, 0, nullptr);
  g_source_remove(term);
  g_source_remove(intr);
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

void GtkPlatform::show_message(const std::string& label, const std::string& title, const std::string& text,
                               std::function<void()> closed) {
  Impl& s = *impl_;
  auto w = s.find(label);
  GtkWindow* parent = w ? GTK_WINDOW(w->window) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Orvanel");
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  // Over a window that stays shown it shows with it; alone it is the one window there is.
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) gtk_widget_show(GTK_WIDGET(parent));
  auto* done = new std::function<void()>(std::move(closed));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                          // Taken before the dialog goes: its end frees what the handler holds.
                          std::function<void()> then = std::move(*static_cast<std::function<void()>*>(data));
                          gtk_widget_destroy(GTK_WIDGET(d));
                          if (then) then();
                        }),
                        done, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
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

