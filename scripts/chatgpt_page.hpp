#pragma once
// The ChatGPT page as the program's scripts see it: which hosts are ChatGPT's and which
// conversation an address shows (chatgpt_page.js on the page's side).
#include <string>
#include <string_view>

#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

// The conversation id an address (or its path) shows: the segment after a "c" segment,
// wherever it stands ("/c/{id}", "/g/{project}/c/{id}"), made of letters, digits and hyphens;
// empty when there is none. The ChatGPT page scripts read the page path by the same rule.
std::string chatgpt_conversation_id(std::string_view url_or_path);

// The ChatGPT host names without ports, as the page compares them.
Json chatgpt_host_names(const ProviderHosts& hosts);

// A ChatGPT page script: the calling piece, the ChatGPT page piece (onChatgptHost,
// conversationIdFromPath, pageConversationId) and the body, rendered with the values and the
// host names.
Result<std::string> build_chatgpt_page_script(std::string_view body_template,
                                              const CallOptions& options, ScriptValues values,
                                              const ProviderHosts& hosts);

}  // namespace orv
