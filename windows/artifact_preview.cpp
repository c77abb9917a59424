/*
 * Runs the single artifact preview window and watches whether its page still answers. Opening
 * closes the previous preview, resets the shared state in windows.artifact_preview, creates the
 * window, attaches its handlers and starts a chain of timed probes. Timers, probe answers and
 * window events can arrive late, so they carry the opening number they were made for and are
 * dropped when it is no longer current.
 */
#include "windows/artifact_preview.hpp"

#include "commands/events.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "windows/page_loads.hpp"

namespace orv {

namespace {

// Without a '#', find gives npos and substr returns the whole address.
std::string without_fragment(const std::string& url) { return url.substr(0, url.find('#')); }

// One beat of the sign-of-life probe: a page that answered gets the next question; one that has
// not answered for long enough is reported once, and reported again as running when it answers.
void probe_tick(App& app, WindowsState& windows, std::uint64_t opening) {
  ArtifactPreview& p = windows.artifact_preview;
  // Ends the chain: no further beat is scheduled once the preview is closed or replaced.
  if (!p.open || p.opening != opening) return;
  // Equal numbers mean no question is outstanding, as at the start, when both are 0. A new one is
  // asked only then, so a stuck page does not pile them up.
  if (p.probe_answered == p.probe) {
    p.waited_ms = 0;
    std::uint64_t probe = ++p.probe;
    app.platform.eval_script_for_result(kArtifactPreviewLabel, "0", [&app, &windows, opening, probe](Result<Json>) {
      ArtifactPreview& now = windows.artifact_preview;
      if (!now.open || now.opening != opening || probe != now.probe) return;
      // The result itself is ignored: that the callback ran is the sign of life.
      now.probe_answered = probe;
      if (now.not_responding) {
        now.not_responding = false;
        emit_artifact_preview_status(app, now.turn_id, "running");
      }
    });
  } else {
    p.waited_ms += kPreviewProbeEveryMs;
    // A question asked at beat 0 and still open has waited 1000, 2000, 3000, then 4000 ms at the
    // next four beats, so the fourth reports it. The flag keeps later beats from repeating the
    // report.
    if (p.waited_ms >= kPreviewStuckAfterMs && !p.not_responding) {
      p.not_responding = true;
      say(fill("[artifact-preview] the preview of {} is not responding", {p.turn_id}));
      // The workspace asks whether to stop it: it comes above the frozen preview, where the
      // user is looking, so the question is seen and answered there.
      (void)app.platform.show_window(kWorkspaceLabel);
      (void)app.platform.focus_window(kWorkspaceLabel);
      emit_artifact_preview_status(app, p.turn_id, "not_responding");
    }
  }
  app.platform.run_after(kPreviewProbeEveryMs, [&app, &windows, opening] { probe_tick(app, windows, opening); });
}

void on_preview_window_event(App& app, WindowsState& windows, std::uint64_t opening, WindowEvent& e) {
  ArtifactPreview& p = windows.artifact_preview;
  if (e.kind == WindowEventKind::CloseRequested) {
    // Closing must not wait on a page that may never answer: its process is ended first.
    (void)app.platform.stop_page(kArtifactPreviewLabel);
    return;
  }
  // A late Destroyed from an earlier opening must not mark the current preview closed.
  if (e.kind != WindowEventKind::Destroyed || p.opening != opening || !p.open) return;
  p.open = false;
  p.not_responding = false;
  emit_artifact_preview_status(app, p.turn_id, "closed");
}

}  // namespace

std::string artifact_preview_address(const std::string& turn_id, std::uint64_t opening) {
  auto segment = provider_id_path_segment(turn_id);
  std::string id = segment ? *segment : std::string();
  return fill("{}/{}?open={}", {kArtifactOrigin, id, std::to_string(opening)});
}

bool artifact_preview_navigation_allowed(const std::string& opened, const std::string& url) {
  // Moves within the page pass: for an address ending in "?open=3", adding "#notes" is allowed,
  // while "?open=2" is refused. With no opened address nothing is allowed.
  return !opened.empty() && without_fragment(url) == without_fragment(opened);
}

Status open_artifact_preview(App& app, WindowsState& windows, const std::string& turn_id) {
  if (turn_id.empty()) return fail("turn_id is required");
  if (!provider_id_path_segment(turn_id)) return fail(fill("not a turn id: {}", {turn_id}));
  if (auto closed = close_artifact_preview(app, windows); !closed) return closed;
  ArtifactPreview& p = windows.artifact_preview;
  // Raised before the new window exists, so callbacks still pending from the previous opening no
  // longer match.
  std::uint64_t opening = ++p.opening;
  p.turn_id = turn_id;
  p.address = artifact_preview_address(turn_id, opening);
  p.probe = p.probe_answered = 0;
  p.waited_ms = 0;
  p.not_responding = false;

  WindowOptions o;
  o.label = kArtifactPreviewLabel;
  o.url = p.address;
  o.isolated = true;
  o.title = "Orvanel Preview - Artifact";
  o.inner_size = Size{960, 680};
  o.visible = true;
  if (auto built = app.platform.create_window(o); !built) return built;
  // Must be set before probe_tick below, which otherwise returns at once and never schedules a
  // beat.
  p.open = true;
  if (auto pos = app.platform.outer_position(kWorkspaceLabel))
    (void)app.platform.set_outer_position(kArtifactPreviewLabel, Point{pos->x + 80, pos->y + 80});
  app.platform.set_navigation_handler(kArtifactPreviewLabel, [&windows](const std::string&, const NavigationRequest& r) {
    if (artifact_preview_navigation_allowed(windows.artifact_preview.address, r.url)) return true;
    say_navigation_refused("[artifact-preview]", r.url);
    return false;
  });
  app.platform.set_download_handler(kArtifactPreviewLabel, [](const std::string&, DownloadEvent&) { return false; });
  app.platform.set_window_event_handler(kArtifactPreviewLabel, [&app, &windows, opening](const std::string&, WindowEvent& e) {
    on_preview_window_event(app, windows, opening, e);
  });
  emit_artifact_preview_status(app, turn_id, "running");
  probe_tick(app, windows, opening);
  return ok_status();
}

Status close_artifact_preview(App& app, WindowsState& windows) {
  if (!app.platform.has_window(kArtifactPreviewLabel)) {
    // With no window there is no Destroyed event to wait for, so the flag is cleared here.
    windows.artifact_preview.open = false;
    return ok_status();
  }
  (void)app.platform.stop_page(kArtifactPreviewLabel);
  return app.platform.close_window(kArtifactPreviewLabel);
}

}  // namespace orv
