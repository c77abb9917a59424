/*
 * Turns written capabilities into a lookup table from command key to grants, then decides call by
 * call whether a grant covers the page and its window. resolve_access_table compiles labels and
 * addresses into patterns, expands permissions through the catalogues into command keys, and files
 * a copy of the capability's contexts under each key. check_plugin_access later needs only that
 * table and takes denials before grants. Catalogues, capabilities and the program's table are
 * function-local statics, built on first use and constant afterwards.
 */
#include "config/access.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/url.hpp"

namespace orv {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes lower case only, so text with capitals must be lowered first or is rejected. Leaving out
// ':', '/', '@' and '*' keeps ports, paths, user names and inner wildcards out of a pattern's
// host.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The groups that "core:default" stands for. Each must also be in the catalogues, or resolving
// that permission fails.
const std::vector<std::string>& core_groups() {
  static const std::vector<std::string> groups = {
      "core:app",       "core:event", "core:image",   "core:menu",  "core:path",
      "core:resources", "core:tray",  "core:webview", "core:window"};
  return groups;
}

// A stated origin decides alone; the address counts only when the origin is empty. The slash added
// to the prefix makes the origin end there, so a longer host that merely begins with the same text
// is not taken as local.
bool is_local_page(const CallOrigin& from) {
  if (!from.origin.empty()) return from.origin == kAppOrigin;
  return from.url.rfind(std::string(kAppOrigin) + "/", 0) == 0;
}

// A grant needs its context and at least one label to match. Window and webview patterns are
// alternatives tested against the same label, so a grant with both lists empty matches nothing.
bool grant_matches(const Grant& grant, const CallOrigin& from) {
  bool context = grant.local ? is_local_page(from)
                             : (grant.remote && !is_local_page(from) &&
                                remote_pattern_matches(*grant.remote, from.url));
  if (!context) return false;
  for (const auto& p : grant.windows) {
    if (label_pattern_matches(p, from.window_label)) return true;
  }
  // A web view carries the label of its window.
  for (const auto& p : grant.webviews) {
    if (label_pattern_matches(p, from.window_label)) return true;
  }
  return false;
}

}  // namespace

Result<RemotePattern> compile_remote_pattern(std::string_view text) {
  auto bad = [&] { return fail(fill("invalid remote URL pattern: {}", {text})); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad();
  RemotePattern p;
  p.text = std::string(text);
  p.scheme = lower_ascii(text.substr(0, sep));
  for (char c : p.scheme) {
    if (!(c >= 'a' && c <= 'z')) return bad();
  }
  std::string host = lower_ascii(text.substr(sep + 3));
  if (!host.empty() && host.back() == '/') host.pop_back();
  if (host.rfind("*.", 0) == 0) {
    p.any_subdomain = true;
    host = host.substr(2);
  }
  if (host.empty() || host.front() == '.' || host.back() == '.') return bad();
  for (char c : host) {
    if (!is_host_char(c)) return bad();
  }
  p.host = host;
  return p;
}

bool remote_pattern_matches(const RemotePattern& pattern, std::string_view url) {
  auto read = parse_url(url);
  if (!read || !read->has_authority || read->scheme != pattern.scheme) return false;
  // The reader leaves a scheme's default port out: any other port never matches.
  if (read->port) return false;
  const std::string& h = read->host;
  if (h.empty() || h.front() == '[') return false;
  for (char c : h) {
    if (!is_host_char(c)) return false;  // odd hosts never match
  }
  if (!pattern.any_subdomain) return h == pattern.host;
  // The leading dot ties the match to a label boundary: "chat.openai.com" ends with ".openai.com",
  // "notopenai.com" does not. The strict size test demands something before the dot and keeps the
  // subtraction from wrapping.
  std::string suffix = "." + pattern.host;
  return h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Result<LabelPattern> compile_label_pattern(std::string_view text) {
  if (text.empty()) return fail("invalid window label pattern: empty");
  return LabelPattern{std::string(text)};
}

// Works without recursion: star holds the last '*' seen, mark the label position its run is
// retried from. With "a*bc" against "abbc", the star first takes nothing and 'c' fails on the
// second 'b'; mark moves to 2, the star takes one 'b', and "bc" fits the rest.
bool label_pattern_matches(const LabelPattern& pattern, std::string_view label) {
  const std::string& g = pattern.glob;
  std::size_t gi = 0, li = 0, star = std::string::npos, mark = 0;
  while (li < label.size()) {
    if (gi < g.size() && (g[gi] == '?' || g[gi] == label[li])) {
      ++gi;
      ++li;
    } else if (gi < g.size() && g[gi] == '*') {
      star = gi++;
      mark = li;
    } else if (star != std::string::npos) {
      gi = star + 1;
      li = ++mark;
    } else {
      return false;
    }
  }
  while (gi < g.size() && g[gi] == '*') ++gi;
  return gi == g.size();
}

// Cuts only the "core:" prefix, so core:window yields keys under "plugin:window" while shell keeps
// its whole name.
std::string plugin_command_key(std::string_view group, std::string_view command) {
  std::string_view name = group.rfind("core:", 0) == 0 ? group.substr(5) : group;
  return "plugin:" + std::string(name) + "|" + std::string(command);
}

const std::vector<PermissionCatalogue>& permission_catalogues() {
  static const std::vector<PermissionCatalogue> catalogues = [] {
    std::vector<PermissionCatalogue> c;
    auto all = [](std::vector<std::string> v) { return PermissionCatalogue{"", v, v}; };
    auto add = [&](std::string group, PermissionCatalogue cat) {
      cat.group = std::move(group);
      c.push_back(std::move(cat));
    };
    // With no defaults, "clipboard-manager:default" would resolve but grant nothing; each command
    // has to be allowed by name.
    add("clipboard-manager", PermissionCatalogue{"", {"read_text", "write_text"}, {}});
    // Holds no commands itself: the resolver expands "core:default" over the core groups before
    // any lookup here.
    add("core", PermissionCatalogue{"", {}, {}});
    add("core:app", all({"bundle_type", "identifier", "name", "register_listener",
                         "remove_listener", "framework_version", "version"}));
    add("core:event", all({"emit", "emit_to", "listen", "unlisten"}));
    add("core:image", all({"from_bytes", "from_path", "new", "rgba", "size"}));
    add("core:menu",
        all({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
             "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
             "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
             "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
             "set_text", "text"}));
    add("core:path", all({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                          "resolve", "resolve_directory"}));
    add("core:resources", all({"close"}));
    add("core:tray", all({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                          "set_title", "set_tooltip", "set_visible"}));
    {
      std::vector<std::string> reads = {"get_all_webviews", "internal_toggle_devtools",
                                        "webview_position", "webview_size"};
      // Starts as a copy of the defaults, then gains the six commands that create, move, size,
      // hide or show web views. Those therefore need an allow- permission of their own.
      std::vector<std::string> commands = reads;
      for (const char* extra : {"create_webview", "create_webview_window", "set_webview_position",
                                "set_webview_size", "webview_hide", "webview_show"}) {
        commands.push_back(extra);
      }
      add("core:webview", PermissionCatalogue{"", commands, reads});
    }
    {
      std::vector<std::string> reads = {
          "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
          "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
          "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
          "scale_factor", "theme", "title"};
      std::vector<std::string> commands = reads;
      commands.push_back("start_dragging");
      add("core:window", PermissionCatalogue{"", commands, reads});
    }
    add("shell", PermissionCatalogue{"", {"open"}, {"open"}});
    add("store", all({"clear", "delete", "entries", "get", "get_store", "has", "keys", "length",
                      "load", "reload", "reset", "save", "set", "values"}));
    add("updater", all({"check", "download", "download_and_install", "install"}));
    add("window-state", all({"filename", "restore_state", "save_window_state"}));
    return c;
  }();
  return catalogues;
}

// No label here holds a wildcard, so each fits one window label exactly. The first entry yields
// one local context, the second seven: local plus six addresses. Neither names the clipboard
// group, so its commands get no grant.
const std::vector<Capability>& app_capabilities() {
  static const std::vector<Capability> caps = {
      Capability{"app-windows",
                 {"chatgpt-service-native", "claude-service-native", "overlay", "tabbar",
                  "viewer", "workspace-shell"},
                 {},
                 true,
                 {},
                 {"core:default", "core:webview:allow-create-webview",
                  "core:webview:allow-create-webview-window",
                  "core:webview:allow-set-webview-position",
                  "core:webview:allow-set-webview-size", "core:webview:allow-webview-hide",
                  "core:webview:allow-webview-show", "core:window:allow-start-dragging",
                  "shell:allow-open", "store:default", "updater:default",
                  "window-state:default"}},
      Capability{"provider-origins",
                 {"main"},
                 {},
                 true,
                 {"https://chat.openai.com", "https://*.openai.com", "https://claude.ai",
                  "https://*.anthropic.com", "https://accounts.google.com",
                  "https://*.google.com"},
                 {"core:default"}},
  };
  return caps;
}

// Within a capability the contexts must be complete before its keys are filed, as each key
// receives copies of them. The first failure returns at once and the partial table is dropped.
Result<AccessTable> resolve_access_table(const std::vector<Capability>& capabilities,
                                         const std::vector<PermissionCatalogue>& catalogues) {
  AccessTable table;
  table.catalogues = catalogues;
  auto find_group = [&](std::string_view group) -> const PermissionCatalogue* {
    for (const auto& c : catalogues) {
      if (c.group == group) return &c;
    }
    return nullptr;
  };

  for (const auto& cap : capabilities) {
    Grant base;
    for (const auto& w : cap.windows) {
      auto p = compile_label_pattern(w);
      if (!p) return std::move(p).take_error();
      base.windows.push_back(*p);
    }
    for (const auto& w : cap.webviews) {
      auto p = compile_label_pattern(w);
      if (!p) return std::move(p).take_error();
      base.webviews.push_back(*p);
    }
    // One grant per context. A capability that is not local and has no addresses leaves this
    // empty, and its keys then enter the table with no grant to match.
    std::vector<Grant> contexts;
    if (cap.local) {
      Grant g = base;
      g.local = true;
      contexts.push_back(g);
    }
    for (const auto& url : cap.remote_urls) {
      auto p = compile_remote_pattern(url);
      if (!p) return std::move(p).take_error();
      Grant g = base;
      g.remote = *p;
      contexts.push_back(g);
    }

    std::vector<std::string> allowed, denied;
    for (const auto& perm : cap.permissions) {
      // Taken before the split below, which would find the "core" group with its empty defaults
      // and grant nothing, without an error.
      if (perm == "core:default") {
        for (const auto& group : core_groups()) {
          const auto* cat = find_group(group);
          if (!cat) return fail(fill("unknown permission {}", {perm}));
          for (const auto& cmd : cat->defaults) allowed.push_back(plugin_command_key(group, cmd));
        }
        continue;
      }
      // The last colon separates, because group names can contain one:
      // "core:webview:allow-create-webview" gives group "core:webview" and name
      // "allow-create-webview".
      auto colon = perm.rfind(':');
      if (colon == std::string::npos) return fail(fill("unknown permission {}", {perm}));
      std::string group = perm.substr(0, colon), name = perm.substr(colon + 1);
      const auto* cat = find_group(group);
      if (!cat) return fail(fill("unknown permission {}", {perm}));
      if (name == "default") {
        for (const auto& cmd : cat->defaults) allowed.push_back(plugin_command_key(group, cmd));
        continue;
      }
      // Names are compared in kebab case but the key keeps the command's own spelling:
      // "allow-create-webview" is cut to "create-webview", equals kebab("create_webview") and
      // files "plugin:webview|create_webview". A name with neither prefix finds nothing and fails.
      bool allow = name.rfind("allow-", 0) == 0, deny = name.rfind("deny-", 0) == 0;
      std::string wanted = name.substr(allow ? 6 : deny ? 5 : 0);
      bool found = false;
      for (const auto& cmd : cat->commands) {
        if ((allow || deny) && kebab(cmd) == wanted) {
          (allow ? allowed : denied).push_back(plugin_command_key(group, cmd));
          found = true;
        }
      }
      if (!found) return fail(fill("unknown permission {}", {perm}));
    }
    for (const auto& key : allowed) {
      // Appends, since several capabilities can grant one command: with the two built in,
      // "plugin:window|title" ends up with 1 + 7 = 8 grants.
      auto& grants = table.granted[key];
      grants.insert(grants.end(), contexts.begin(), contexts.end());
    }
    for (const auto& key : denied) {
      auto& grants = table.denied[key];
      grants.insert(grants.end(), contexts.begin(), contexts.end());
    }
  }
  return table;
}

const AccessTable& access_table() {
  static const AccessTable table = [] {
    auto t = resolve_access_table(app_capabilities(), permission_catalogues());
    return t ? std::move(t).value() : AccessTable{};
  }();
  return table;
}

// A matching denial from any capability wins over all grants, so the denied list has to be gone
// through before a grant can return success. The order of grants has no effect on the answer.
Status check_plugin_access(const AccessTable& table, const std::string& key,
                           const CallOrigin& from) {
  auto refused = [&] { return fail(fill("Command {} not allowed by ACL", {key})); };
  if (auto it = table.denied.find(key); it != table.denied.end()) {
    for (const auto& g : it->second) {
      if (grant_matches(g, from)) return refused();
    }
  }
  auto it = table.granted.find(key);
  if (it == table.granted.end()) return refused();
  for (const auto& g : it->second) {
    if (grant_matches(g, from)) return ok_status();
  }
  return refused();
}

}  // namespace orv
