#pragma once
// The Claude page as the program's scripts see it: Claude's host (claude_page.js), and the web
// API reads, the organisation and the messages of a conversation (claude_api.js).
#include <string>
#include <string_view>

#include "commands/hosts.hpp"
#include "core/result.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

// The Claude host name without a port (the first Claude entry), as the page compares it.
std::string claude_host_name(const ProviderHosts& hosts);

// The Claude API piece (sleep, seg, fetchJson, organizationId, blockText, activeBranch,
// conversationMessages), for scripts that put their pieces together themselves; empty when it
// is not built in.
std::string_view claude_api_piece();

// A Claude page script: the calling piece, the Claude page piece (onClaudeHost), the Claude API
// piece and the body, rendered with the values and the host name.
Result<std::string> build_claude_page_script(std::string_view body_template,
                                             const CallOptions& options, ScriptValues values,
                                             const ProviderHosts& hosts);

}  // namespace orv
