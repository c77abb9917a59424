/*
 * Keeps windows as records in a map and plays the toolkit's part around them: operations change or
 * log a record, which a test reads back. Where a failure can be injected, it is looked up after
 * the label and before the record's state changes. Script results and message closings go through
 * a main-thread queue that runs in drain(), while timers wait for advance(). A played page call
 * passes the shared argument checks, reaches the call handler and comes back in an Answer slot.
 * One mutex covers the emit log, queue, timers and a separate set of labels; the window map is
 * outside it.
 */
#include "platform/fake_platform.hpp"

#include "core/json_answer.hpp"

#include <utility>

#include <chrono>
#include <thread>

#include "platform/call_rules.hpp"

namespace orv {

FakePlatform::FakePlatform() = default;

Status FakePlatform::missing(const std::string& label) const { return no_window(label); }

namespace {
// The injected failure of the operation, if any.
std::optional<std::string> injected(const FakePlatform::Window& w, const char* op) {
  // The entry is read, not removed, so the same operation fails again on its next call.
  auto it = w.failures.find(op);
  if (it == w.failures.end()) return std::nullopt;
  return it->second;
}
}  // namespace

FakePlatform::Window* FakePlatform::window(const std::string& label) {
  // The pointer stays good while other windows come and go, since a std::map does not move its
  // elements; it dangles once this window is destroyed.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

const FakePlatform::Window* FakePlatform::window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Status FakePlatform::create_window(const WindowOptions& options) {
  // An injected failure wins over the label check and is used up here, so a second attempt with
  // the same label goes on to the normal path.
  if (auto it = create_failures_.find(options.label); it != create_failures_.end()) {
    // Copied out first, because erasing the entry destroys the string it refers to.
    std::string text = it->second;
    create_failures_.erase(it);
    return fail(text);
  }
  if (auto st = check_new_label(options.label, windows_.count(options.label) > 0); !st) return st;
  Window w;
  w.options = options;
  w.visible = options.visible;
  w.title = options.title;
  w.inner = options.inner_size.value_or(Size{800, 600});
  // With no size given the inner size is 800 by 600, so the outer one is 800 + 2 * 0 by 600 + 28,
  // that is 800 by 628.
  w.outer = Size{w.inner.width + 2 * kFrameWidth, w.inner.height + kTitleBarHeight};
  w.url = options.app_page ? std::string(kAppOrigin) + "/" + options.url : options.url;
  w.init_scripts = options.init_scripts;
  if (options.centered) w.position = Point{560, 240};
  // A window created hidden keeps raised at 0 and gets its place in the stacking when it is shown
  // or focused.
  if (options.visible) raise(w);
  windows_.emplace(options.label, std::move(w));
  {
    // The label is kept a second time under the mutex so that emit() can check it without touching
    // windows_. Both must change together here and in destroy().
    std::lock_guard lock(mu_);
    labels_.insert(options.label);
  }
  // Closing a window does not take its label out, so a label created twice is listed twice.
  created_order_.push_back(options.label);
  return ok_status();
}

bool FakePlatform::has_window(const std::string& label) const { return windows_.count(label); }

std::vector<std::string> FakePlatform::window_labels() const {
  std::vector<std::string> out;
  // The map's order makes this sorted by label; created_order() gives the order of creation.
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Status FakePlatform::close_window(const std::string& label) {
  if (!window(label)) return missing(label);
  destroy(label);
  return ok_status();
}

// As the toolkit does: the window goes, then its handler hears Destroyed.
void FakePlatform::destroy(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The handler lives inside the record, so it is moved out before the erase and can still be
  // called afterwards. By then has_window() is false for the label.
  WindowEventHandler handler = std::move(it->second.on_event);
  windows_.erase(it);
  {
    // The lock ends before the handler runs: the mutex is not recursive, and a handler that calls
    // emit() or run_on_main() would lock it again.
    std::lock_guard lock(mu_);
    labels_.erase(label);
  }
  if (handler) {
    WindowEvent event{WindowEventKind::Destroyed, false};
    handler(label, event);
  }
}

Status FakePlatform::show_window(const std::string& label) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "show")) return fail(*f);
  // Only a window that was hidden comes to the front; showing a visible one leaves the stacking as
  // it was.
  if (!w->visible) raise(*w);
  w->visible = true;
  return ok_status();
}

Status FakePlatform::hide_window(const std::string& label) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "hide")) return fail(*f);
  w->visible = false;
  // Focus is dropped with visibility, so showing the window again does not bring the focus back by
  // itself.
  w->focused = false;
  return ok_status();
}

Status FakePlatform::focus_window(const std::string& label) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "focus")) return fail(*f);
  // Clearing the flag on the whole map first keeps at most one window focused.
  for (auto& [l, other] : windows_) other.focused = false;
  w->focused = true;
  raise(*w);
  return ok_status();
}

Result<bool> FakePlatform::is_visible(const std::string& label) const {
  const auto* w = window(label);
  if (!w) return missing(label).take_error();
  return w->visible;
}

Result<bool> FakePlatform::is_focused(const std::string& label) const {
  const auto* w = window(label);
  if (!w) return missing(label).take_error();
  // Focusing a hidden window sets its flag but does not show it, so this stays false until
  // show_window.
  return w->visible && w->focused;
}

Status FakePlatform::unminimize_window(const std::string& label) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "unminimize")) return fail(*f);
  w->minimized = false;
  return ok_status();
}

Status FakePlatform::set_title(const std::string& label, const std::string& title) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "title")) return fail(*f);
  w->title = title;
  return ok_status();
}

Result<std::string> FakePlatform::title(const std::string& label) const {
  const auto* w = window(label);
  if (!w) return missing(label).take_error();
  return w->title;
}

Result<Point> FakePlatform::outer_position(const std::string& label) const {
  const auto* w = window(label);
  if (!w) return missing(label).take_error();
  if (auto f = injected(*w, "position")) return fail(*f);
  return w->position;
}

Status FakePlatform::set_outer_position(const std::string& label, Point position) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "set_position")) return fail(*f);
  w->position = position;
  return ok_status();
}

Result<Size> FakePlatform::outer_size(const std::string& label) const {
  const auto* w = window(label);
  if (!w) return missing(label).take_error();
  if (auto f = injected(*w, "size")) return fail(*f);
  return w->outer;
}

Result<Size> FakePlatform::inner_size(const std::string& label) const {
  const auto* w = window(label);
  if (!w) return missing(label).take_error();
  return w->inner;
}

Status FakePlatform::set_inner_size(const std::string& label, Size size) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "set_size")) return fail(*f);
  w->inner = size;
  // The outer size is derived again so that it keeps matching the inner one: 400 by 300 gives 400
  // by 328.
  w->outer = Size{size.width + 2 * kFrameWidth, size.height + kTitleBarHeight};
  return ok_status();
}

Status FakePlatform::start_dragging(const std::string& label) {
  auto* w = window(label);
  if (!w) return missing(label);
  ++w->drag_requests;
  return ok_status();
}

void FakePlatform::set_window_event_handler(const std::string& label, WindowEventHandler h) {
  // An unknown label is ignored without an error, as in the other per-window setters, so a handler
  // has to be set after the window is created.
  if (auto* w = window(label)) w->on_event = std::move(h);
}

Result<std::string> FakePlatform::current_url(const std::string& label) const {
  const auto* w = window(label);
  if (!w) return missing(label).take_error();
  if (auto f = injected(*w, "url")) return fail(*f);
  return w->url;
}

Status FakePlatform::navigate(const std::string& label, const std::string& url) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "navigate")) return fail(*f);
  // Logged before the handler is asked, so the list also holds addresses the handler turned down.
  w->navigations.push_back(url);
  // A refusal by the handler still returns ok and only leaves the address unchanged. Without a
  // handler the navigation goes through.
  if (w->on_navigation && !w->on_navigation(label, NavigationRequest{url, true, false})) {
    return ok_status();
  }
  // Only the address changes; no load event follows until the test calls finish_load or fail_load.
  w->url = url;
  return ok_status();
}

Status FakePlatform::reload(const std::string& label) {
  auto* w = window(label);
  if (!w) return missing(label);
  // A reload shows up as one more navigation to the current address, and the navigation handler is
  // not asked.
  w->navigations.push_back(w->url);
  return ok_status();
}

Status FakePlatform::add_init_script(const std::string& label, const std::string& script) {
  auto* w = window(label);
  if (!w) return missing(label);
  w->init_scripts.push_back(script);
  return ok_status();
}

Status FakePlatform::eval_script(const std::string& label, const std::string& script) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (auto f = injected(*w, "eval")) {
    // A failed script is kept apart from the evaluated ones, so a test can tell what was attempted
    // from what was accepted.
    w->refused_evals.push_back(script);
    return fail(*f);
  }
  w->evaluated.push_back(script);
  return ok_status();
}

void FakePlatform::eval_script_for_result(const std::string& label, const std::string& script,
                                          EvalCallback done) {
  auto* w = window(label);
  if (!w) {
    // Even this error is queued, so the callback does not run inside the call that asked for the
    // result.
    run_on_main([done, err = missing(label).error()] { done(fail(err)); });
    return;
  }
  w->evaluated.push_back(script);
  // The script counts as evaluated although its answer is held; stop_page or set_page_stuck(false)
  // releases the callback.
  if (w->stuck) {
    w->held_evals.push_back(std::move(done));
    return;
  }
  // A script that matches no needle is answered with JSON null, as a success.
  Result<Json> result = Json(nullptr);
  for (const auto& [needle, r] : script_results_) {
    if (script.find(needle) != std::string::npos) {
      result = r;
      break;
    }
  }
  run_on_main([done, result] { done(result); });
}

Status FakePlatform::stop_page(const std::string& label) {
  auto* w = window(label);
  if (!w) return missing(label);
  ++w->stops;
  w->stuck = false;
  // The held list is emptied as it is taken, so a callback is not answered a second time by a
  // later stop or release. The callbacks themselves run at the next drain.
  for (auto& done : std::exchange(w->held_evals, {}))
    run_on_main([done] { done(fail("the page's process was ended")); });
  return ok_status();
}

void FakePlatform::set_page_stuck(const std::string& label, bool stuck) {
  auto* w = window(label);
  if (!w) return;
  w->stuck = stuck;
  if (stuck) return;
  // Released evaluations get null; the results set with script_result are not looked up for them.
  for (auto& done : std::exchange(w->held_evals, {}))
    run_on_main([done] { done(Json(nullptr)); });
}

void FakePlatform::set_navigation_handler(const std::string& label, NavigationHandler h) {
  if (auto* w = window(label)) w->on_navigation = std::move(h);
}

void FakePlatform::set_page_load_handler(const std::string& label, PageLoadHandler h) {
  if (auto* w = window(label)) w->on_page_load = std::move(h);
}

void FakePlatform::set_download_handler(const std::string& label, DownloadHandler h) {
  if (auto* w = window(label)) w->on_download = std::move(h);
}

void FakePlatform::set_load_failed_handler(const std::string& label, LoadFailedHandler h) {
  if (auto* w = window(label)) w->on_load_failed = std::move(h);
}

void FakePlatform::set_file_drag_handler(const std::string& label, FileDragHandler h) {
  if (auto* w = window(label)) w->on_file_drag = std::move(h);
}

Status FakePlatform::clear_website_data(const std::vector<std::string>& hosts) {
  cleared_hosts.push_back(hosts);
  return ok_status();
}

void FakePlatform::set_call_handler(CallHandler h) { call_handler = std::move(h); }
void FakePlatform::set_asset_handler(AssetHandler h) { asset_handler = std::move(h); }

Status FakePlatform::emit(const std::string& label, const std::string& event,
                          const Json& payload) {
  // Held over both the label check and the log entry, so `delivered` matches the windows known at
  // the moment the event is listed.
  std::lock_guard lock(mu_);
  bool delivered = labels_.count(label) > 0;
  emitted_.push_back(Emitted{label, event, payload, delivered});
  if (!delivered) return missing(label);
  return ok_status();
}

void FakePlatform::set_run_event_handler(RunEventHandler h) { run_event_handler = std::move(h); }

int FakePlatform::run() {
  // Ready is handled before the queue runs, so work its handler queues is done in the same run().
  // Timers do not fire here; they need advance().
  send_run_event(RunEvent{RunEventKind::Ready});
  drain();
  return exit_status.value_or(0);
}

// Records the status without stopping a drain in progress; run() returns it once the queue is
// empty, or 0 when none was set.
void FakePlatform::exit(int status) { exit_status = status; }

void FakePlatform::show_message(const std::string& label, const std::string& title, const std::string& text,
                                std::function<void()> closed) {
  // A label with no window is recorded as empty, which marks a message shown over no window.
  messages.push_back(Message{has_window(label) ? label : std::string(), title, text});
  if (hold_messages) {
    open_messages.push_back(std::move(closed));
    return;
  }
  if (closed) run_on_main(std::move(closed));
}

void FakePlatform::close_messages() {
  // The list is moved aside first, so a message opened later, while these callbacks run in
  // drain(), starts a new list.
  auto open = std::move(open_messages);
  open_messages.clear();
  for (auto& closed : open) {
    if (closed) run_on_main(std::move(closed));
  }
}

void FakePlatform::run_on_main(std::function<void()> work) {
  std::lock_guard lock(mu_);
  main_queue_.push_back(std::move(work));
}

void FakePlatform::run_after(std::int64_t delay_ms, std::function<void()> work) {
  std::lock_guard lock(mu_);
  // Keyed by due time on the fake clock: at 100, a delay of 50 is stored under 150. Timers due at
  // the same time keep the order in which they were added.
  timers_.emplace(clock_ms_ + delay_ms, std::move(work));
}

Status FakePlatform::clipboard_set_text(const std::string& text) {
  clipboard.push_back(text);
  return ok_status();
}

Status FakePlatform::open_with_default_handler(const std::string& url) {
  opened_urls.push_back(url);
  return ok_status();
}

std::string FakePlatform::user_data_dir() const { return data_dir; }
std::string FakePlatform::downloads_dir() const { return downloads; }

std::shared_ptr<FakePlatform::Answer> FakePlatform::call(const std::string& label,
                                                         const std::string& command, Json args,
                                                         bool top_frame, std::string url,
                                                         std::shared_ptr<AnswerTextStream> text_stream) {
  // The size and nesting are checked on the text a page would send; the value itself goes on
  // as given, so tests can hand the dispatcher argument shapes the page bridge never sends.
  auto checked =
      read_page_call_json(command, args.dump(-1, ' ', false, Json::error_handler_t::replace));
  // The parsed copy served only for the checks; on failure its error is kept and goes to play()
  // instead.
  if (checked) checked = std::move(args);
  return play(label, command, std::move(checked), top_frame, std::move(url), std::move(text_stream));
}

std::shared_ptr<FakePlatform::Answer> FakePlatform::call_text(const std::string& label,
                                                              const std::string& command,
                                                              const std::string& args_text,
                                                              bool top_frame, std::string url) {
  return play(label, command, read_page_call(command, args_text), top_frame, std::move(url));
}

std::shared_ptr<FakePlatform::Answer> FakePlatform::play(const std::string& label,
                                                         const std::string& command,
                                                         Result<Json> args, bool top_frame,
                                                         std::string url,
                                                         std::shared_ptr<AnswerTextStream> text_stream) {
  auto answer = std::make_shared<Answer>();
  PageCall call;
  call.command = command;
  call.from.window_label = label;
  call.from.top_frame = top_frame;
  // Without an address the call comes from the page the window shows now. With no such window it
  // stays empty.
  if (url.empty()) {
    if (const auto* w = window(label)) url = w->url;
  }
  call.from.url = url;
  call.from.origin = call_origin_of(url);
  // The callback shares ownership of the slot, so an answer that comes after the test let go of it
  // still has somewhere to write. The parse setting is taken when the call is played; changing it
  // later does not affect this answer.
  call.reply = Responder([answer, parse = parse_answer_texts](bool ok, Json v) {
    answer->ok = ok;
    answer->value = parse ? answer_value(std::move(v)) : std::move(v);
    answer->answered.store(true, std::memory_order_release);
  }, std::move(text_stream));
  // A call refused by the argument checks is rejected before the handler is looked at, so the
  // handler does not see it.
  if (!args) {
    call.reply.reject(args.error());
    return answer;
  }
  call.args = std::move(*args);
  if (!call_handler) {
    call.reply.reject("Command " + command + " not found");
    return answer;
  }
  // The call is moved into the handler, so a second responder is kept for the rejection when the
  // handler throws.
  Responder reply = call.reply;
  try {
    call_handler(std::move(call));
  } catch (const std::exception& e) {
    reply.reject(e.what());
  }
  return answer;
}

void FakePlatform::drain() {
  while (true) {
    std::function<void()> work;
    {
      // The lock covers only taking the item. Work runs unlocked because it may queue more work,
      // which locks the same mutex.
      std::lock_guard lock(mu_);
      if (main_queue_.empty()) return;
      work = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    work();
  }
}

bool FakePlatform::wait_for(const std::shared_ptr<Answer>& answer, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Real time passes here but the fake clock stands still, so an answer that depends on run_after
  // needs advance() instead. The short sleep lets other threads get on with theirs.
  while (std::chrono::steady_clock::now() < deadline) {
    drain();
    if (answer->answered) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last drain catches work queued during the final sleep; with a timeout of 0 it is the only
  // one.
  drain();
  return answer->answered;
}

void FakePlatform::advance(std::int64_t ms) {
  // The target is fixed at the start, while the clock steps from one due time to the next. From 0,
  // advance(100) with a timer at 30 that sets itself again after 30 fires it at 30, 60 and 90,
  // then leaves the clock at 100.
  std::int64_t target = clock_ms_ + ms;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first > target) break;
      clock_ms_ = it->first;
      work = std::move(it->second);
      timers_.erase(it);
    }
    work();
    // Work a timer queued is finished before the next timer fires. If no timer is due, the queue
    // is not drained at all.
    drain();
  }
  clock_ms_ = target;
}

WindowEvent FakePlatform::send_window_event(const std::string& label, WindowEventKind kind) {
  WindowEvent event{kind, false};
  auto* w = window(label);
  if (!w) return event;
  if (w->on_event) {
    auto handler = w->on_event;  // the handler may replace itself
    handler(label, event);
  }
  // The window closes also when it has no handler. destroy() looks the label up again, so nothing
  // more happens if the handler already closed the window. Other kinds are only reported and do
  // not change the record.
  if (kind == WindowEventKind::CloseRequested && !event.prevent_close) destroy(label);
  return event;
}

void FakePlatform::send_run_event(const RunEvent& event) {
  if (run_event_handler) run_event_handler(event);
}

void FakePlatform::finish_load(const std::string& label, const std::string& url) {
  auto* w = window(label);
  if (!w) return;
  if (!url.empty()) w->url = url;
  if (w->on_page_load) {
    auto handler = w->on_page_load;
    handler(label, PageLoadKind::Finished, w->url);
  }
}

void FakePlatform::fail_load(const std::string& label, const LoadFailure& failure) {
  auto* w = window(label);
  if (!w) return;
  // Set before the handler is asked, so current_url already gives the failed address inside it.
  w->url = failure.url;
  if (!w->on_load_failed) return;
  auto handler = w->on_load_failed;
  if (auto page = handler(label, failure)) w->error_pages.push_back(*page);
}

std::string FakePlatform::frontmost() const {
  std::string front;
  std::uint64_t best = 0;
  for (const auto& [label, w] : windows_) {
    // The comparison is strict and starts from 0, so a window that was not raised yet is not
    // reported. If one window has 1 and another 2, hiding the second makes the first the front
    // one.
    if (w.visible && w.raised > best) {
      best = w.raised;
      front = label;
    }
  }
  return front;
}

void FakePlatform::fail_op(const std::string& label, const std::string& op, std::string text) {
  // A later text for the same operation replaces the earlier one, and an unknown label is ignored.
  if (auto* w = window(label)) w->failures[op] = std::move(text);
}

std::vector<FakePlatform::Emitted> FakePlatform::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

void FakePlatform::clear_emitted() {
  std::lock_guard lock(mu_);
  emitted_.clear();
}

ViewColour FakePlatform::background(const std::string& label) const {
  const Window* w = window(label);
  if (!w) return ViewColour{255, 255, 255};
  // A colour from the window's options wins; otherwise app pages get the dark default and other
  // pages white.
  if (w->options.background) return *w->options.background;
  return w->options.app_page ? ViewColour{0x0d, 0x11, 0x10} : ViewColour{255, 255, 255};
}

ViewColour FakePlatform::window_background(const std::string& label) const {
  const Window* w = window(label);
  // Other pages without a colour of their own, and unknown labels, fall to the grey here although
  // background() gives white for them.
  if (w && (w->options.background || w->options.app_page)) return background(label);
  return ViewColour{0xf6, 0xf5, 0xf4};
}

void FakePlatform::script_result(std::string needle, Result<Json> result) {
  // Entries are tried in the order they were added, so a needle contained in a later one must be
  // added after it, or it takes the match.
  script_results_.emplace_back(std::move(needle), std::move(result));
}

void FakePlatform::fail_next_create(const std::string& label, std::string text) {
  // Setting it again before the window is created replaces the text; the failure still happens
  // once.
  create_failures_[label] = std::move(text);
}

}  // namespace orv
