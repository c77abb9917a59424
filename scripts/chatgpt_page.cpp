/*
 * Finds the conversation id in an address and builds ChatGPT page scripts that carry the
 * configured host names. The id lookup first cuts its input down to a path, then walks the
 * segments. The builder puts the embedded piece ahead of the caller's body and renders both as one
 * template, so one set of values serves both.
 */
#include "scripts/chatgpt_page.hpp"

#include "embedded/chatgpt_page_script_files.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view path_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto path = url.find('/', scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  if (auto end = url.find_first_of("?#"); end != std::string_view::npos) url = url.substr(0, end);
  return url;
}

}  // namespace

std::string chatgpt_conversation_id(std::string_view url_or_path) {
  std::string_view path = path_of(url_or_path);
  std::string_view previous;
  bool first = true;
  while (true) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // A segment that fails the check does not end the walk: "/c/a_b/c/x1" passes over "a_b" and
    // gives "x1".
    if (!first && previous == "c" && !segment.empty()) {
      bool ok = true;
      for (char c : segment) ok = ok && id_char(c);
      if (ok) return std::string(segment);
    }
    first = false;
    previous = segment;
    if (slash == std::string_view::npos) return {};
    path = path.substr(slash + 1);
  }
}

Json chatgpt_host_names(const ProviderHosts& hosts) {
  Json names = Json::array();
  for (const auto& entry : hosts.chatgpt) {
    if (auto parts = parse_origin("https://" + entry)) names.push_back(parts->host);
  }
  return names;
}

Result<std::string> build_chatgpt_page_script(std::string_view body_template,
                                              const CallOptions& options, ScriptValues values,
                                              const ProviderHosts& hosts) {
  const auto& files = embedded::chatgpt_page_script_files();
  std::string_view piece = embedded_text(files, "chatgpt_page.js");
  if (piece.empty() || body_template.empty()) {
    return fail("the ChatGPT page script is not built in");
  }
  // This replaces a caller's value of the same name. The joined template must use the placeholder,
  // or render_script fails.
  values["CHATGPT_HOSTS"] = chatgpt_host_names(hosts);
  std::string body(piece);
  body += body_template;
  return build_page_script(body, options, values);
}

}  // namespace orv
