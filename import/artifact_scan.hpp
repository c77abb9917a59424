#pragma once
// Claude keeps drawings out of the conversation data this client reads: an import only sees a
// marker where a drawing was. The scan runs in the Claude page while it shows the conversation,
// reads the rendered drawings' sources and hands them to attach_provider_artifacts.
#include <string>
#include <string_view>
#include <vector>

#include "commands/app.hpp"
#include "core/inputs.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

// The scan script for one conversation, for the first Claude host of `hosts`.
Result<std::string> build_claude_artifact_script(const ProviderHosts& hosts,
                                                 const std::string& remote_thread_id);

// Whether a received import asks for a scan: the service is exactly "claude" and a turn's
// plain text holds a drawing marker.
bool import_wants_artifact_scan(const std::string& service,
                                const std::vector<ProviderImportTurnInput>& turns);

// Starts the scan for a Claude import that carries a drawing marker: at once when the Claude
// page shows the conversation, else the conversation waits in the pending slot and the page is
// sent to it (the Claude page-load handler then runs the scan). Never fails and never holds the
// import up. Main thread.
void start_claude_artifact_scan(App& app, WindowsState& windows, const std::string& remote_thread_id);

}  // namespace orv
