// Window, web-view and application signals, turned into the platform's events and handler calls.
#include "platform/gtk/gtk_internal.hpp"

#include "core/console.hpp"

namespace orv {
namespace gtk_detail {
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

// Enough for a burst of downloads started at once; an older one is taken as no gesture.
constexpr std::size_t kRecentNavigations = 32;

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
  req.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  win->recent_navigations.push_back({req.url, req.user_gesture});
  if (win->recent_navigations.size() > kRecentNavigations) win->recent_navigations.pop_front();
  bool allow = true;
  try {
    allow = h(win->label, req);
  } catch (const std::exception& e) {
    say_error(std::string("[platform] navigation handler failed: ") + e.what());
    allow = false;
  }
  if (allow)
    webkit_policy_decision_use(decision);
  else if (req.download_instead)
    webkit_policy_decision_download(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Ctrl+Q in any window, before the page sees the key.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  bool q = event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q;
  if (!q || (mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
  auto win = static_cast<Win*>(data)->shared_from_this();
  win->owner->run_event(RunEvent{RunEventKind::QuitRequested, false});
  return TRUE;
}

gboolean on_tls_errors(WebKitWebView*, gchar* failing_uri, GTlsCertificate*, GTlsCertificateFlags,
                       gpointer data) {
  // Only noted here: load-failed follows, and that is where the failure is answered.
  static_cast<Win*>(data)->tls_failed_uri = failing_uri ? failing_uri : "";
  return FALSE;
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  std::string uri = failing_uri ? failing_uri : "";
  bool tls = !win->tls_failed_uri.empty() && win->tls_failed_uri == uri;
  win->tls_failed_uri.clear();
  // A load replaced by another, stopped by the navigation rule or turned into a download is
  // not a page that failed.
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR)
    return FALSE;
  LoadFailedHandler h = win->on_load_failed;
  if (!h) return FALSE;
  if (error->domain == G_TLS_ERROR) tls = true;
  std::optional<std::string> page;
  try {
    page = h(win->label, LoadFailure{uri, error->message ? error->message : "", tls});
  } catch (const std::exception& e) {
    say_error(std::string("[platform] load-failed handler failed: ") + e.what());
  }
  if (!page) return FALSE;
  webkit_web_view_load_alternate_html(view, page->c_str(), uri.c_str(), nullptr);
  return TRUE;
}

// The first load of an app page is over: the other pages' held first loads may go.
void app_page_first_load_over(Win& win) {
  if (!win.app_page || win.first_load_done) return;
  win.first_load_done = true;
  win.owner->release_held_loads();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  app_page_first_load_over(*static_cast<Win*>(data));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  const char* uri = webkit_web_view_get_uri(view);
  std::string address = uri ? uri : "";
  if (event == WEBKIT_LOAD_STARTED) win->load_committed = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    win->load_committed = true;
    win->committed_url = address;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_FINISHED) app_page_first_load_over(*win);
  PageLoadHandler h = win->on_page_load;
  if (!h) return;
  // A load that never committed (it failed, or a newer one replaced it) finishes with the
  // document before it still standing; the view already answers the newer load's address,
  // which no page has loaded yet.
  if (event == WEBKIT_LOAD_FINISHED && !win->load_committed) address = win->committed_url;
  h(win->label, event == WEBKIT_LOAD_STARTED ? PageLoadKind::Started : PageLoadKind::Finished, address);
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

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (!impl->activated) {
    impl->activated = true;
    impl->run_event(RunEvent{RunEventKind::Ready, false});
  } else {
    impl->run_event(RunEvent{RunEventKind::Reopen, impl->any_visible()});
  }
}

}  // namespace

void connect_window_signals(Win& win) {
  Win* raw = &win;
  GtkWindow* w = GTK_WINDOW(win.window);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(win.view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(win.view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(win.view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(win.view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(win.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_signal_connect(win.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), raw);
  g_signal_connect(w, "key-press-event", G_CALLBACK(on_key_press), raw);
  g_signal_connect(win.view, "drag-motion", G_CALLBACK(on_drag_motion), raw);
  g_signal_connect(win.view, "drag-leave", G_CALLBACK(on_drag_leave), raw);
  g_signal_connect(win.view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
  g_signal_connect(win.view, "drag-data-received", G_CALLBACK(on_drag_data_received), raw);
}

void connect_app_signals(GtkPlatform::Impl& impl) {
  g_signal_connect(impl.app, "activate", G_CALLBACK(on_activate), &impl);
}

}  // namespace gtk_detail

using namespace gtk_detail;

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
  // An app page that went before its first load ended holds no other page's load.
  if (win.app_page) release_held_loads();
  WindowEventHandler h = win.on_event;
  if (h) {
    WindowEvent ev{WindowEventKind::Destroyed, false};
    h(win.label, ev);
  }
}

}  // namespace orv
