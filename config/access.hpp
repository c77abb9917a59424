#pragma once
// Which page may call which plug-in command ("plugin:<plug-in>|<command>"). Two capabilities are
// resolved at build time into one table of grants; every plug-in call is checked against it.
// The program's own commands are not in it: their window rule lives in the dispatcher.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace orv {

// An HTTPS-style remote address pattern: scheme and host, the host either exact or "*." and a
// suffix (any host under that domain, not the domain itself). Any path, the default port only.
struct RemotePattern {
  std::string text;    // as written, e.g. "https://*.openai.com"
  std::string scheme;  // "https"
  std::string host;    // "openai.com" for a wildcard, else the exact host
  bool any_subdomain = false;
};

Result<RemotePattern> compile_remote_pattern(std::string_view text);
bool remote_pattern_matches(const RemotePattern& pattern, std::string_view url);

// Glob over window labels: "*" any run, "?" one character. Fails on an empty pattern.
struct LabelPattern {
  std::string glob;
};
Result<LabelPattern> compile_label_pattern(std::string_view text);
bool label_pattern_matches(const LabelPattern& pattern, std::string_view label);

struct Grant {
  bool local = false;                  // a page of the program's own front end
  std::optional<RemotePattern> remote;  // else a page whose address matches this
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;  // empty in both capabilities
};

// A capability as written: its labels, contexts and the permissions it grants
// ("core:default", "shell:allow-open", "store:default", ...).
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// What the build knows of one plug-in group: its commands and its "default" set. Each command
// has an "allow-" and a "deny-" permission named after it in kebab case.
struct PermissionCatalogue {
  std::string group;                 // "core:window", "shell", ...
  std::vector<std::string> commands;
  std::vector<std::string> defaults;  // subset of commands
};

struct AccessTable {
  std::map<std::string, std::vector<Grant>> granted;  // command key -> grants
  std::map<std::string, std::vector<Grant>> denied;   // empty
  bool app_commands_checked = false;  // the program's own commands never go through the table
  std::vector<PermissionCatalogue> catalogues;
};

// The fifteen plug-in groups the build knows.
const std::vector<PermissionCatalogue>& permission_catalogues();
// "app-windows" and "provider-origins".
const std::vector<Capability>& app_capabilities();
// The command key a permission grants in a group: "plugin:window|start_dragging".
std::string plugin_command_key(std::string_view group, std::string_view command);

// Resolves capabilities against catalogues. Fails on an unknown permission or a pattern that
// does not compile.
Result<AccessTable> resolve_access_table(const std::vector<Capability>& capabilities,
                                         const std::vector<PermissionCatalogue>& catalogues);

// The program's table, resolved once on first use (an empty, refuse-all table if it ever failed).
const AccessTable& access_table();

// Whether the page (local when its origin is the app's own) may make this plug-in call.
// "Command {} not allowed by ACL" with the key when no grant matches.
Status check_plugin_access(const AccessTable& table, const std::string& key,
                           const CallOrigin& from);

}  // namespace orv
