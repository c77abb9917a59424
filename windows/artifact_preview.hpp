#pragma once
// The artifact preview: one stored artifact at a time shown in a window of its own, whose page
// runs in a web process of its own, so that an artifact's script, however long it runs, never
// holds up the workspace. The workspace opens it, hears how it is doing, and can stop it.
//
// The workspace hears "artifact-preview-status" with {"state", "turn_id"}: "running" once the
// window is up and whenever a stuck page answers again, "not_responding" when its page has not
// answered a probe for kPreviewStuckAfterMs, "closed" when the window is gone (closed by the
// user, stopped, or replaced by another preview).
#include <cstdint>
#include <string>

#include "commands/app.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

inline constexpr const char* kArtifactPreviewLabel = "artifact-preview";
// How often the preview's page is asked for a sign of life, and how long an unanswered ask
// may wait before the preview counts as not responding.
inline constexpr std::int64_t kPreviewProbeEveryMs = 1000;
inline constexpr std::int64_t kPreviewStuckAfterMs = 4000;

// The preview's address: the turn's artifact under the artifact origin; `opening` tells one
// opening from the next, so nothing is ever shown from an earlier load.
std::string artifact_preview_address(const std::string& turn_id, std::uint64_t opening);
// Where the preview's page may go: only to the document it was opened with.
bool artifact_preview_navigation_allowed(const std::string& opened, const std::string& url);

// Opens the preview of the turn's artifact, in place of any preview shown before (that one is
// stopped and closed first). The document is loaded once; re-rendering the transcript does not
// touch it.
Status open_artifact_preview(App& app, WindowsState& windows, const std::string& turn_id);
// Stops the preview's page from the outside (whatever its script is doing) and closes it.
Status close_artifact_preview(App& app, WindowsState& windows);

}  // namespace orv
