#pragma once
// Provider pages report whether they show their sign-in surface; the native side brings the
// active service's sign-in page in front of the workspace and keeps the other one hidden.
#include <string>

#include "commands/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

// The observer installed at the start of every document of the service's page.
std::string build_auth_surface_observer_script(const std::string& service);

// One report from an observer; repeats of the last state are dropped without a trace.
Result<Json> report_provider_auth_surface(App& app, WindowsState& windows, const std::string& service,
                                          bool visible);

}  // namespace orv
