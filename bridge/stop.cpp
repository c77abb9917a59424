/*
 * Stops a send under way at a provider, first on this side, in memory and in the store, and then
 * in the provider's page through a cancel script. begin_stop_provider_generation calls
 * start_stopping_send for that work and returns a function that waits for the page's word. The
 * message counts as gone out when either the status stored before the stop or the page says so.
 * The ids remembered in BridgeState outlast the call, so attempt_stopped_by_workspace can answer
 * for them later.
 */
#include "bridge/stop.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "bridge/attempt_queries.hpp"
#include "bridge/attempts.hpp"
#include "bridge/send.hpp"
#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "embedded/cancel_send_script_files.hpp"
#include "scripts/script_template.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

Result<std::string> build_cancel_send_script(const std::string& service,
                                             const std::optional<std::string>& attempt_id) {
  // Whatever is not "claude" gets the ChatGPT script, so the service has to be checked before, as
  // start_stopping_send does.
  const char* file = service == "claude" ? "cancel_send_claude.js" : "cancel_send_chatgpt.js";
  const auto& files = embedded::cancel_send_script_files();
  std::string_view source = embedded_text(files, file);
  if (source.empty()) return fail("the cancel script is not built in");
  // The id goes in as a Json value, not as raw text; no id becomes the empty string.
  return render_script(source, {{"ATTEMPT_ID", Json(attempt_id.value_or(""))}});
}

namespace {

constexpr std::size_t kStoppedAttemptsKept = 64;

// Keeps the newest 64 ids: the 65th push drops the oldest. An id already in the list is not added
// again and keeps its place.
void remember_stopped(BridgeState& bridge, const std::string& attempt_id) {
  auto& kept = bridge.stopped_attempts;
  if (std::find(kept.begin(), kept.end(), attempt_id) != kept.end()) return;
  kept.push_back(attempt_id);
  if (kept.size() > kStoppedAttemptsKept) kept.erase(kept.begin());
}

// Past these the provider has the message.
bool gone_out_status(const std::optional<std::string>& stored) {
  using S = SendAttemptStatus;
  auto status = stored ? parse_send_attempt_status(*stored) : std::nullopt;
  return status && (*status == S::accepted || *status == S::streaming ||
                    *status == S::local_final_pending_confirmation || *status == S::confirmed);
}

// The stopped send ends as stopped: no watchdog fails it later and its message is not offered
// for a retry; a send kept for a page that has not loaded yet is dropped, so it never goes out,
// and so is one that arrives after this Stop. True when the store says it had gone out.
Result<bool> end_stopped_attempt(App& app, BridgeState& bridge, const std::string& service,
                                 const std::string& attempt_id) {
  // The two steps in memory come before the clock and the store, so they hold even when one of
  // those fails.
  remember_stopped(bridge, attempt_id);
  drop_pending_bridge_handoff(bridge, attempt_id);
  auto now = now_ms();
  if (!now) return std::move(now).take_error();
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  // Read before the mark below, which may overwrite the status: "accepted" would become "stopped",
  // and gone_out_status answers false for that.
  auto before = load_attempt_status(*db, attempt_id);
  if (!before) return db_fail(before.error());
  if (auto marked = mark_send_attempt_stopped(*db, attempt_id, service, *now); !marked) {
    return std::move(marked).take_error();
  }
  return gone_out_status(*before);
}

// Only an object whose "sent" is the boolean true counts; an error, another shape or a missing key
// reads as not sent.
bool page_answer_sent(const Result<Json>& value) {
  if (!value || !value->is_object()) return false;
  auto sent = value->find("sent");
  return sent != value->end() && sent->is_boolean() && sent->get<bool>();
}

}  // namespace

bool attempt_stopped_by_workspace(const BridgeState& bridge, const std::string& attempt_id) {
  const auto& kept = bridge.stopped_attempts;
  return std::find(kept.begin(), kept.end(), attempt_id) != kept.end();
}

Result<StopStart> start_stopping_send(App& app, BridgeState& bridge, const std::string& service,
                                      const std::optional<std::string>& attempt_id,
                                      std::function<void(bool sent)> page_said) {
  if (!is_provider_service(service)) return fail(kStopUnsupportedService);
  const std::string label = service_label(service);

  StopStart start;
  // A store error is held back here, so that the page still gets its cancel before the error is
  // returned.
  Status ended = ok_status();
  bool named = attempt_id && !trim_unicode(*attempt_id).empty();
  if (named) {
    auto gone = end_stopped_attempt(app, bridge, service, *attempt_id);
    if (gone) start.went_out = *gone;
    else ended = fail(gone.error());
  }
  // With no window there is no page to ask: `asked` stays false and page_said is never called.
  if (!app.platform.has_window(label)) {
    if (!ended) return std::move(ended).take_error();
    return start;
  }
  auto script = build_cancel_send_script(service, attempt_id);
  if (!script) return std::move(script).take_error();
  // The page runs the cancel between two tasks of its send script: what it answers is final.
  start.asked = true;
  app.platform.eval_script_for_result(label, *script, [page_said = std::move(page_said)](Result<Json> v) {
    page_said(page_answer_sent(v));
  });
  if (!ended) return std::move(ended).take_error();
  return start;
}

Result<StopWait> begin_stop_provider_generation(App& app, BridgeState& bridge, const std::string& service,
                                                const std::optional<std::string>& attempt_id,
                                                std::chrono::milliseconds wait) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> page_sent;
  };
  // Shared by the page callback and the waiting function, since the page may answer after the wait
  // has timed out.
  auto slot = std::make_shared<Slot>();
  auto started = start_stopping_send(app, bridge, service, attempt_id, [slot](bool sent) {
    std::lock_guard lock(slot->mu);
    slot->page_sent = sent;
    slot->cv.notify_all();
  });
  if (!started) return std::move(started).take_error();
  const StopStart start = *started;
  return StopWait([slot, start, wait]() -> Result<bool> {
    if (!start.asked) return start.went_out;
    std::unique_lock lock(slot->mu);
    // The predicate is checked before sleeping, so an answer that came before this wait began is
    // not missed.
    bool done = slot->cv.wait_for(lock, wait, [&] { return slot->page_sent.has_value(); });
    // A page that never answered: what the store knew.
    bool page_sent = done && slot->page_sent.value_or(false);
    return start.went_out || page_sent;
  });
}

}  // namespace orv
