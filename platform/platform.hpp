#pragma once
// The desktop layer the program runs on: windows that each host one web view, the calls pages
// make to the native side, events and scripts going the other way, and the few system services
// the program needs. One implementation drives GTK 3 + WebKitGTK; a fake records everything
// for tests. Unless a method says otherwise it is called on the main (event-loop) thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_answer.hpp"
#include "core/result.hpp"

namespace orv {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// An opaque colour, 0-255 a channel.
struct ViewColour {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const ViewColour&) const = default;
};

// The scheme under which the embedded front end is served: "orvanel://app/<path>".
inline constexpr const char* kAppScheme = "orvanel";
inline constexpr const char* kAppOrigin = "orvanel://app";
// Artifact documents are served from an origin of their own, "orvanel://artifact/<path>", which
// answers nothing else and only into an isolated window (below).
inline constexpr const char* kArtifactOrigin = "orvanel://artifact";

struct WindowOptions {
  std::string label;
  // An address inside the app ("index.html", served from the embedded files) when app_page is
  // set; otherwise an absolute remote address loaded directly.
  std::string url;
  bool app_page = false;
  std::string title;
  std::optional<Size> inner_size;  // logical points; none = the toolkit's default
  std::optional<Size> min_size;
  bool resizable = true;
  bool visible = true;
  bool centered = false;
  bool decorations = true;
  std::string user_agent;  // empty = the web view's own
  // What the web view shows before its page paints (and where the page leaves it bare); none:
  // the app page's own dark colour for an app page, the toolkit's white for any other.
  std::optional<ViewColour> background;
  // Scripts run at the start of every document, top frame only, before the page's scripts,
  // in this order.
  std::vector<std::string> init_scripts;
  // A window for a document nobody vouches for (an artifact preview, its url an absolute address
  // under kArtifactOrigin): its page runs in a web process and with website data of its own, so
  // a script that never ends holds up no other window; it gets no page calls, no init scripts,
  // no downloads and no new windows.
  bool isolated = false;
};

enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Moved;
  // For CloseRequested: set by the handler to keep the window (it then usually hides it).
  bool prevent_close = false;
};

using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

// Who made a page call. The label comes from the web view that received it and cannot be
// forged by the page; top_frame and url are what the top-frame relay reports (provider windows)
// or what the app's own page is (the main window).
struct CallOrigin {
  std::string window_label;
  bool top_frame = false;
  std::string url;     // full address of the calling document
  std::string origin;  // scheme://host[:port] of that address
};

// The answer channel of one page call: exactly one resolve or reject takes effect; later ones
// are ignored. Safe to use from any thread. Dropping the last copy unanswered rejects the call,
// so a page never waits forever. The value is handed on by move: a large answer (a list of
// thousands of records) is never copied on its way to the sink.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value_or_error)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  // With a stream the answer's text may go out through instead (json_answer.hpp).
  Responder(Sink sink, std::shared_ptr<AnswerTextStream> text_stream)
      : state_(std::make_shared<State>(std::move(sink))) {
    state_->text_stream = std::move(text_stream);
  }

  void resolve(Json value) const { deliver(true, std::move(value)); }
  void reject(const std::string& error_text) const { deliver(false, Json(error_text)); }
  bool answered() const { return !state_ || state_->done.load(); }
  // The caller's stream for the answer's text; null where it takes the answer whole.
  AnswerTextStream* text_stream() const { return state_ ? state_->text_stream.get() : nullptr; }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
      if (!done.exchange(true) && sink) sink(false, Json("call dropped without an answer"));
    }
    Sink sink;
    std::shared_ptr<AnswerTextStream> text_stream;
    std::atomic<bool> done{false};
  };
  void deliver(bool ok, Json v) const {
    if (state_ && !state_->done.exchange(true) && state_->sink) state_->sink(ok, std::move(v));
  }
  std::shared_ptr<State> state_;
};

struct PageCall {
  std::string command;  // for the toolkit's own plug-ins: "plugin:<name>|<command>"
  Json args = Json::object();
  bool bytes_payload = false;  // the body was raw bytes, not JSON
  CallOrigin from;
  Responder reply;
};

using CallHandler = std::function<void(PageCall call)>;

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (CSP and the like)
};

// Path as requested under the app scheme, still percent-encoded, without the leading "/".
using AssetHandler = std::function<std::optional<AssetResponse>(const std::string& path)>;

struct NavigationRequest {
  std::string url;
  // Sub-frame navigations are asked too; WebKitGTK cannot always say whose, so a sub-frame
  // load may arrive with main_frame set.
  bool main_frame = true;
  bool user_gesture = false;
  bool link_click = false;  // a link was followed (clicked by the user or by the page)
  // Set by a handler that refuses the navigation but wants what the address holds saved as a
  // download instead (a page's "blob:" or "data:" file).
  mutable bool download_instead = false;
};
// true lets the navigation go on.
using NavigationHandler = std::function<bool(const std::string& label, const NavigationRequest&)>;

enum class PageLoadKind { Started, Finished };
using PageLoadHandler =
    std::function<void(const std::string& label, PageLoadKind kind, const std::string& url)>;

struct DownloadEvent {
  enum class Kind { Requested, Finished } kind = Kind::Requested;
  std::string url;
  std::string suggested_name;  // Requested
  std::string destination;     // Requested: set by the handler; Finished: where it went
  bool success = false;        // Finished
  // Requested: the navigation that led to the download followed the user's click or key press
  // (false when no such navigation was seen).
  bool user_gesture = false;
  // Requested: the address of the document that started the download, as the engine tells it
  // (the referrer it gave the request; for a file a page made, "blob:", the origin it was made
  // in); empty when the engine does not say. A frame's download names the frame's document,
  // which no page can make another origin's.
  std::string initiator;
};
// For Requested: false cancels the download. Ignored for Finished.
using DownloadHandler = std::function<bool(const std::string& label, DownloadEvent& event)>;

// Files dragged over a window from outside. While a window has a handler, file drags are the
// handler's alone: the page never sees them and a dropped file never opens in the web view.
struct FileDragEvent {
  enum class Kind { Entered, Left, Dropped } kind = Kind::Entered;
  std::vector<std::string> paths;  // Dropped: local paths of the dropped files
};
using FileDragHandler = std::function<void(const std::string& label, const FileDragEvent& event)>;

// A main-frame document that could not be loaded: no network, a name that does not resolve, a
// refused connection, a certificate problem. Cancelled loads, loads stopped by the navigation
// rule and downloads are not failures.
struct LoadFailure {
  std::string url;
  std::string message;  // the toolkit's own text
  bool tls = false;     // the secure connection could not be established
};
// A page (HTML) to show in place of the failed one, under its address, so that reloading it
// tries the address again; nothing keeps the web view's own error text.
using LoadFailedHandler =
    std::function<std::optional<std::string>(const std::string& label, const LoadFailure&)>;

// Result of a script evaluated for its value: the JSON of the value, or the error text.
using EvalCallback = std::function<void(Result<Json> value)>;

// QuitRequested: the user or the system asked the program to end (Ctrl+Q in any window,
// SIGTERM, SIGINT). After a signal the program ends even when the handler does not exit.
enum class RunEventKind { Ready, Reopen, ExitRequested, Exit, QuitRequested };
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  bool has_visible_windows = false;  // Reopen
};
using RunEventHandler = std::function<void(const RunEvent&)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // --- windows ---
  // A window that is not an app page, made while an app page's first load is on its way, loads
  // its page once that load has finished (the GTK backend); until then it answers the address
  // it is to load, and a navigation in the wait changes what it loads.
  virtual Status create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Status close_window(const std::string& label) = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) const = 0;
  // Whether the window has the keyboard focus (is the active window).
  virtual Result<bool> is_focused(const std::string& label) const = 0;
  // Brings a minimised (iconified) window back; a window that is not minimised stays as it is.
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status set_title(const std::string& label, const std::string& title) = 0;
  virtual Result<std::string> title(const std::string& label) const = 0;
  virtual Result<Point> outer_position(const std::string& label) const = 0;
  virtual Status set_outer_position(const std::string& label, Point position) = 0;
  virtual Result<Size> outer_size(const std::string& label) const = 0;
  virtual Result<Size> inner_size(const std::string& label) const = 0;
  virtual Status set_inner_size(const std::string& label, Size size) = 0;
  virtual Status start_dragging(const std::string& label) = 0;
  virtual void set_window_event_handler(const std::string& label, WindowEventHandler handler) = 0;

  // --- web views (one per window, same label) ---
  virtual Result<std::string> current_url(const std::string& label) const = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Status reload(const std::string& label) = 0;
  // Adds a document-start script (top frame) for the documents loaded from now on.
  virtual Status add_init_script(const std::string& label, const std::string& script) = 0;
  // Runs the script in the page's own world; errors of the script itself are not reported.
  virtual Status eval_script(const std::string& label, const std::string& script) = 0;
  // Runs the script and hands its completion value (as JSON) or its error text to the callback,
  // on the main thread.
  virtual void eval_script_for_result(const std::string& label, const std::string& script,
                                      EvalCallback done) = 0;
  // Ends the web process of the window's page (a script that never returns); the window stays,
  // blank, and evaluations still waiting for that page fail.
  virtual Status stop_page(const std::string& label) = 0;
  virtual void set_navigation_handler(const std::string& label, NavigationHandler handler) = 0;
  virtual void set_page_load_handler(const std::string& label, PageLoadHandler handler) = 0;
  virtual void set_download_handler(const std::string& label, DownloadHandler handler) = 0;
  virtual void set_load_failed_handler(const std::string& label, LoadFailedHandler handler) = 0;
  virtual void set_file_drag_handler(const std::string& label, FileDragHandler handler) = 0;
  // Deletes the provider's cookies and website data for the given hosts (sign-out).
  virtual Status clear_website_data(const std::vector<std::string>& hosts) = 0;

  // --- page calls and events ---
  // Handler for every page call, plug-in calls included. Set before the first window.
  virtual void set_call_handler(CallHandler handler) = 0;
  virtual void set_asset_handler(AssetHandler handler) = 0;
  // Delivers an event to the page of that window. Any thread; delivery happens on the main
  // thread in the order of the calls.
  virtual Status emit(const std::string& label, const std::string& event,
                      const Json& payload) = 0;

  // --- loop and threads ---
  virtual void set_run_event_handler(RunEventHandler handler) = 0;
  // Runs the event loop until exit() and returns the exit status.
  virtual int run() = 0;
  virtual void exit(int status) = 0;
  // Any thread.
  virtual void run_on_main(std::function<void()> work) = 0;
  // One-shot timer on the main thread; any thread.
  virtual void run_after(std::int64_t delay_ms, std::function<void()> work) = 0;

  // A message the user must see: a dialog over the window of the label (or alone on screen when
  // there is no such window), which the user closes; `closed` runs on the main thread then.
  // Main thread.
  virtual void show_message(const std::string& label, const std::string& title, const std::string& text,
                            std::function<void()> closed) = 0;

  // --- system services ---
  virtual Status clipboard_set_text(const std::string& text) = 0;
  // Opens the address with the system's default handler, given as one argument, no shell.
  virtual Status open_with_default_handler(const std::string& url) = 0;
  // The user's data folder (XDG data home) and Downloads folder.
  virtual std::string user_data_dir() const = 0;
  virtual std::string downloads_dir() const = 0;
};

}  // namespace orv
