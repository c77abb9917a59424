#pragma once
// The commands that move the provider windows in front of or behind the workspace, hide and
// show them, point them at a conversation and sign their session out. Each looks its window up
// by label on every call and answers null or an error text.
#include <string>

#include "commands/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

Result<Json> reveal_service_window(App& app, WindowsState& windows, const std::string& service);
Result<Json> switch_tab(App& app, const std::string& service);
Result<Json> hide_service_window(App& app, const std::string& service);
Result<Json> set_webviews_visible(App& app, bool visible);
Result<Json> open_claude_conversation(App& app, const std::string& remote_thread_id);
Result<Json> sign_out_provider(App& app, WindowsState& windows, const std::string& service);
Result<Json> navigate_provider_to_new_chat(App& app);
Result<Json> reinject_thread_hide_css(App& app, const std::string& service);

// Gives window `to` the outer position and size of window `from`; the first failure's text.
Status match_window_frame(App& app, const std::string& from, const std::string& to);

}  // namespace orv
