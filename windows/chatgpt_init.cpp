#include "windows/chatgpt_init.hpp"

#include "embedded/chatgpt_init_script_files.hpp"
#include "scripts/chatgpt_page.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

Result<std::string> provider_init_script(const ProviderHosts& hosts) {
  const auto& files = embedded::chatgpt_init_script_files();
  std::string_view body = embedded_text(files, "chatgpt_init.js");
  if (body.empty()) return fail("the ChatGPT init script is not built in");
  // A rejected call goes to the debug log, not to the provider page's console.
  const CallOptions calls{.debug_tag = "[provider-net] "};
  return build_chatgpt_page_script(body, calls, {}, hosts);
}

}  // namespace orv
