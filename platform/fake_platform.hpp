#pragma once
// An in-memory platform for tests: windows are records, scripts and events are logged, page
// calls are played by the test, and work for the main thread waits until the test drains it.
#include <deque>
#include <map>
#include <set>

#include "platform/platform.hpp"

namespace orv {

class FakePlatform : public Platform {
 public:
  struct Window {
    WindowOptions options;
    bool visible = false;
    bool focused = false;
    std::string title;
    Point position;
    Size inner;
    Size outer;  // inner plus the fake's decorations
    std::string url;
    std::vector<std::string> init_scripts;
    std::vector<std::string> evaluated;
    std::vector<std::string> navigations;
    WindowEventHandler on_event;
    NavigationHandler on_navigation;
    PageLoadHandler on_page_load;
    DownloadHandler on_download;
    FileDragHandler on_file_drag;
    int drag_requests = 0;
    bool minimized = false;
    std::uint64_t raised = 0;  // stacking: the visible window with the highest value is in front
    LoadFailedHandler on_load_failed;
    std::vector<std::string> error_pages;  // pages shown in place of failed loads
    // Failure injection by operation: "show", "hide", "focus", "title", "unminimize",
    // "position", "set_position", "size", "set_size", "url", "navigate", "eval".
    std::map<std::string, std::string> failures;
    std::vector<std::string> refused_evals;  // scripts an injected "eval" failure turned away
    // The page's script runs without end: evaluations wait (in held_evals) until the page is
    // stopped, when they fail, or until `stuck` is cleared and the next drain answers them.
    bool stuck = false;
    std::vector<EvalCallback> held_evals;
    int stops = 0;  // stop_page calls
  };
  // Every emit is listed, also one refused because no window has the label (as the toolkit
  // refuses it): such an event reached no page.
  struct Emitted {
    std::string label;
    std::string event;
    Json payload;
    bool delivered = true;
  };
  // Filled by whichever thread answers; `answered` is set last, so a reader that sees it set
  // (acquire) sees ok and value too.
  struct Answer {
    std::atomic<bool> answered{false};
    bool ok = false;
    Json value;  // the value, or the error text as a JSON string
  };

  // Decorations the fake adds around the inner size when it reports the outer size.
  static constexpr int kFrameWidth = 0;
  static constexpr int kTitleBarHeight = 28;

  FakePlatform();

  // --- Platform ---
  Status create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Status close_window(const std::string& label) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) const override;
  Result<bool> is_focused(const std::string& label) const override;
  Status unminimize_window(const std::string& label) override;
  Status set_title(const std::string& label, const std::string& title) override;
  Result<std::string> title(const std::string& label) const override;
  Result<Point> outer_position(const std::string& label) const override;
  Status set_outer_position(const std::string& label, Point position) override;
  Result<Size> outer_size(const std::string& label) const override;
  Result<Size> inner_size(const std::string& label) const override;
  Status set_inner_size(const std::string& label, Size size) override;
  Status start_dragging(const std::string& label) override;
  void set_window_event_handler(const std::string& label, WindowEventHandler handler) override;
  Result<std::string> current_url(const std::string& label) const override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status reload(const std::string& label) override;
  Status add_init_script(const std::string& label, const std::string& script) override;
  Status eval_script(const std::string& label, const std::string& script) override;
  void eval_script_for_result(const std::string& label, const std::string& script,
                              EvalCallback done) override;
  Status stop_page(const std::string& label) override;
  void set_navigation_handler(const std::string& label, NavigationHandler handler) override;
  void set_page_load_handler(const std::string& label, PageLoadHandler handler) override;
  void set_download_handler(const std::string& label, DownloadHandler handler) override;
  void set_load_failed_handler(const std::string& label, LoadFailedHandler handler) override;
  void set_file_drag_handler(const std::string& label, FileDragHandler handler) override;
  Status clear_website_data(const std::vector<std::string>& hosts) override;
  void set_call_handler(CallHandler handler) override;
  void set_asset_handler(AssetHandler handler) override;
  Status emit(const std::string& label, const std::string& event, const Json& payload) override;
  void set_run_event_handler(RunEventHandler handler) override;
  int run() override;
  void exit(int status) override;
  void run_on_main(std::function<void()> work) override;
  void run_after(std::int64_t delay_ms, std::function<void()> work) override;
  void show_message(const std::string& label, const std::string& title, const std::string& text,
                    std::function<void()> closed) override;
  Status clipboard_set_text(const std::string& text) override;
  Status open_with_default_handler(const std::string& url) override;
  std::string user_data_dir() const override;
  std::string downloads_dir() const override;

  // --- test controls ---
  // Plays a page call and returns its answer slot; a task answers it later (see drain()).
  // The call's size and nesting are checked as a page's are and its origin is read the same
  // way; the value goes on as given, any JSON value. A text stream is offered to the command
  // for its answer's text (see AnswerTextStream).
  std::shared_ptr<Answer> call(const std::string& label, const std::string& command,
                               Json args = Json::object(), bool top_frame = true,
                               std::string url = {},
                               std::shared_ptr<AnswerTextStream> text_stream = nullptr);
  // The same with the arguments as the raw text a page sent, under every rule of a page call
  // (arguments that are not an object are refused, as the toolkit refuses them).
  std::shared_ptr<Answer> call_text(const std::string& label, const std::string& command,
                                    const std::string& args_text, bool top_frame = true,
                                    std::string url = {});
  // The window's page stops answering (stuck) or answers again, the held evaluations first.
  void set_page_stuck(const std::string& label, bool stuck);
  // Runs queued main-thread work (including work queued by that work) until none is left.
  void drain();
  // Waits (really) up to timeout_ms for the answer, draining main-thread work meanwhile.
  bool wait_for(const std::shared_ptr<Answer>& answer, int timeout_ms = 5000);
  // Moves the fake clock on, firing due timers.
  void advance(std::int64_t ms);
  // Sends a window event to the window's handler and applies a close that was not prevented
  // (the handler then hears Destroyed, as after close_window).
  WindowEvent send_window_event(const std::string& label, WindowEventKind kind);
  void send_run_event(const RunEvent& event);
  // Simulates a finished load of the window's current (or given) address.
  void finish_load(const std::string& label, const std::string& url = {});

  // A failed main-frame load of the address; the page the handler gives is recorded and the
  // window's address stays the failed one.
  void fail_load(const std::string& label, const LoadFailure& failure);
  // The visible window in front (the last one shown from hidden or focused); empty when none.
  std::string frontmost() const;
  // The colour the window's web view shows before its page paints, as the toolkit's would.
  ViewColour background(const std::string& label) const;
  // The colour of the window around the web view, before the view's first frame: the page's
  // colour where the view has one of its own, else the toolkit's light theme grey.
  ViewColour window_background(const std::string& label) const;
  // The operation (see Window::failures) of that window fails with the text from now on.
  void fail_op(const std::string& label, const std::string& op, std::string text);

  Window* window(const std::string& label);
  const Window* window(const std::string& label) const;
  std::vector<Emitted> emitted() const;
  void clear_emitted();
  std::vector<std::string> created_order() const { return created_order_; }

  // Scripted results for eval_script_for_result (first match by substring of the script).
  void script_result(std::string needle, Result<Json> result);
  // Failure injection: the next create_window of this label fails with the text.
  void fail_next_create(const std::string& label, std::string text);

  // An answer written as JSON text (json_text_answer) reaches `Answer::value` parsed, as a page
  // reads it; off, it stays the carried text (for a tool that writes answers out as text).
  bool parse_answer_texts = true;
  std::string data_dir = "/tmp/orvanel-fake/data";
  std::string downloads = "/tmp/orvanel-fake/Downloads";
  std::vector<std::string> clipboard;
  std::vector<std::string> opened_urls;
  std::vector<std::vector<std::string>> cleared_hosts;
  std::optional<int> exit_status;
  // Every message shown, with the window it was over (empty: none); the fake user closes each at
  // once unless `hold_messages`, when `close_messages` does.
  struct Message {
    std::string label, title, text;
  };
  std::vector<Message> messages;
  bool hold_messages = false;
  std::vector<std::function<void()>> open_messages;
  void close_messages();
  CallHandler call_handler;
  AssetHandler asset_handler;
  RunEventHandler run_event_handler;

 private:
  Status missing(const std::string& label) const;
  void destroy(const std::string& label);
  std::shared_ptr<Answer> play(const std::string& label, const std::string& command,
                               Result<Json> args, bool top_frame, std::string url,
                               std::shared_ptr<AnswerTextStream> text_stream = nullptr);

  std::map<std::string, Window> windows_;
  std::vector<std::string> created_order_;
  mutable std::mutex mu_;  // guards emitted_, main_queue_, timers_, labels_
  std::set<std::string> labels_;  // the windows' labels, for emit() from any thread
  std::vector<Emitted> emitted_;
  std::deque<std::function<void()>> main_queue_;
  std::multimap<std::int64_t, std::function<void()>> timers_;
  std::int64_t clock_ms_ = 0;
  std::uint64_t next_raise_ = 0;
  void raise(Window& w) { w.raised = ++next_raise_; }
  std::vector<std::pair<std::string, Result<Json>>> script_results_;
  std::map<std::string, std::string> create_failures_;
};

}  // namespace orv
