// Each provider-page script is built with its own calling options: the console text of a
// rejected call (or the debug log), whether it may post raw, whether it looks the calling
// functions up once, and the tag of its debug lines.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/chatgpt_bridge_script.hpp"
#include "bridge/claude_bridge_script.hpp"
#include "import/artifact_scan.hpp"
#include "import/import_request.hpp"
#include "import/index.hpp"
#include "scripts/page_scripts.hpp"
#include "scripts/script_template.hpp"
#include "windows/chatgpt_init.hpp"

namespace orv {
namespace {

// The check is on text: a row's options are serialised here and looked up in the finished script,
// so key order, spacing and escaping count as much as the values.
TEST(PageScriptCalls, EveryProviderScriptCarriesItsOwnCallingOptions) {
  const ProviderHosts hosts = shipped_provider_hosts();
  struct Row {
    const char* script;
    // A builder may hand back a plain string or a Result of one; this type turns either into a
    // Result, so the loop below has a single way to see a failure.
    std::function<Result<std::string>()> build;
    CallOptions calls;
  };
  // The rows differ in few places: only the drawings scan turns raw_fallback off, and only the
  // import resume sets resolve_once, which is all that sets its options apart from those of the
  // chatgpt import. A field left out of a row keeps the default of CallOptions. The lambdas hold
  // hosts by reference, so it has to be declared before them.
  const Row rows[] = {
      {"provider init", [&] { return provider_init_script(hosts); },
       {.debug_tag = "[provider-net] "}},
      {"claude index",
       [&]() -> Result<std::string> { return build_claude_index_script(hosts); },
       {.rejection_log = "[Orvanel] claude index invoke failed", .debug_tag = "[claude-index] "}},
      {"chatgpt index", [&] { return build_chatgpt_index_script(hosts, "chatgpt"); },
       {.rejection_log = "[Orvanel] provider invoke failed",
        .debug_tag = "[provider-index-script] "}},
      {"chatgpt import", [&] { return build_chatgpt_import_script(hosts, "chatgpt", "c-1", false); },
       {.rejection_log = "[Orvanel] provider invoke failed",
        .debug_tag = "[provider-import-json] "}},
      {"chatgpt send",
       [&] {
         return build_chatgpt_bridge_script(hosts, {.thread_id = "thread_1",
                                                    .service = "chatgpt",
                                                    .message = "hi",
                                                    .attempt_id = "attempt_1",
                                                    .start_new_chat = true});
       },
       {.rejection_log = "[Orvanel] provider invoke failed"}},
      {"claude send",
       [&] {
         return build_claude_bridge_script(hosts, {.thread_id = "thread_1",
                                                   .message = "hi",
                                                   .attempt_id = "attempt_1",
                                                   .start_new_chat = true});
       },
       {.rejection_log = "[Orvanel] claude bridge invoke failed", .debug_tag = "[claude-bridge] "}},
      {"claude import", [&] { return build_claude_import_script(hosts, "c-1"); },
       {.rejection_log = "[Orvanel] claude import invoke failed", .debug_tag = "[claude-import] "}},
      {"claude drawings scan", [&] { return build_claude_artifact_script(hosts, "c-1"); },
       {.rejection_log = "[Orvanel] claude artifact invoke failed",
        .raw_fallback = false,
        .debug_tag = "[claude-artifacts] "}},
      {"pending import resume", [&] { return pending_import_resume_script(hosts); },
       {.rejection_log = "[Orvanel] provider invoke failed",
        .resolve_once = true,
        .debug_tag = "[provider-import-json] "}},
  };
  for (const auto& row : rows) {
    auto script = row.build();
    // A failed build ends the whole test, because the lines below dereference the script; a wrong
    // options line only marks its own row and the loop goes on.
    ASSERT_TRUE(script.ok()) << row.script << ": " << script.error();
    const std::string line = "const __orvanelCallOptions = " + js_literal(to_json(row.calls)) + ";";
    EXPECT_NE(script->find(line), std::string::npos) << row.script << " lacks " << line;
    // One calling piece a script.
    auto first = script->find("const __orvanelCallOptions = ");
    // When the line was missing altogether, first is npos and first + 1 wraps to 0: the search
    // runs from the start, finds nothing again, and only the expectation above reports the row.
    EXPECT_EQ(script->find("const __orvanelCallOptions = ", first + 1), std::string::npos)
        << row.script;
  }
}

}  // namespace
}  // namespace orv
