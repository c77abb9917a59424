#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/hosts.hpp"
#include "commands/table.hpp"

namespace orv {
namespace {

bool snake_case(const std::string& name) {
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return name.find("__") == std::string::npos;
}

bool camel_case(const std::string& key) {
  if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

TEST(CommandTable, EveryNameIsBoundToOneRowAndFoundOnlyExactly) {
  const auto& table = command_table();
  ASSERT_FALSE(table.empty());
  std::set<std::string> names;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " has two rows";
    EXPECT_TRUE(snake_case(c.name)) << c.name;
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 34u) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
    std::string upper = c.name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& near : {c.name + " ", " " + c.name, upper, c.name.substr(1)}) {
      EXPECT_EQ(find_command(near), nullptr) << "'" << near << "'";
    }
  }
  EXPECT_EQ(find_command(""), nullptr);
}

TEST(CommandTable, ArgumentsAndResultsAreDeclaredWhole) {
  for (const auto& c : command_table()) {
    std::set<std::string> keys;
    for (const auto& a : c.args) {
      EXPECT_TRUE(keys.insert(a.key).second) << c.name << " reads " << a.key << " twice";
      EXPECT_TRUE(camel_case(a.key)) << c.name << " " << a.key;
    }
    EXPECT_EQ(c.result_record.empty(),
              c.result != ResultKind::Record && c.result != ResultKind::RecordList)
        << c.name;
    EXPECT_EQ(c.callers & ~(kFrontEnd | kPageScripts), 0u) << c.name;
  }
  // The commands that wait on a page, a file or the network run as tasks, never inside the
  // dispatch; so does the read of a whole turn, which may be megabytes.
  std::set<std::string> tasks;
  for (const auto& c : command_table()) {
    if (c.runs == RunMode::Task) tasks.insert(c.name);
  }
  EXPECT_EQ(tasks,
            (std::set<std::string>{"get_preference", "save_preference", "open_external", "get_turn",
                                   "inject_into_service_webview", "check_chatgpt_conversation_exists",
                                   "download_chatgpt_sandbox_file", "finish_provider_thread_import",
                                   "stop_provider_generation"}));
  // The find and the search typed on: each newer call of a window drops the one before it.
  std::set<std::string> newest;
  for (const auto& c : command_table()) {
    if (c.runs == RunMode::NewestTask) newest.insert(c.name);
  }
  EXPECT_EQ(newest, (std::set<std::string>{"find_turns_in_thread", "search_threads"}));
}

// The program's own script texts: the front end's modules, and every other script (the page
// scripts and their pieces). Tests, benchmarks, vendored modules and builds are left out.
struct ScriptTexts {
  std::string front_end;
  std::string pages;
};

ScriptTexts script_texts() {
  namespace fs = std::filesystem;
  const char* root = std::getenv("ORV_SOURCE_DIR");
  ScriptTexts texts;
  if (!root) return texts;
  const fs::path base(root);
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name == "node_modules" || name == "tests" || name == "bench" || name == "vendor" ||
          name.starts_with(".") || name.starts_with("build")) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (it->path().extension() != ".js") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const bool web = fs::relative(it->path(), base).begin()->string() == "web";
    (web ? texts.front_end : texts.pages) += text.str() + "\n";
  }
  return texts;
}

bool names_command(const std::string& text, const std::string& name) {
  for (char quote : {'\'', '"', '`'}) {
    if (text.find(quote + name + quote) != std::string::npos) return true;
  }
  return false;
}

// A caller rule no page can reach is dead, and a page calling a command its rule refuses
// fails at run time: the front end names exactly the commands open to it, the page scripts
// exactly theirs, and a provider window on its own host reaches exactly the latter.
TEST(CommandTable, EveryCallerRuleIsReachedByTheScriptsItAdmits) {
  const ScriptTexts texts = script_texts();
  ASSERT_NE(texts.front_end.find("invoke"), std::string::npos) << "front end not found";
  ASSERT_NE(texts.pages.find("postCommand"), std::string::npos) << "page scripts not found";
  const ProviderHosts hosts = shipped_provider_hosts();
  const CallOrigin workspace{kWorkspaceLabel, true, "orvanel://app/index.html", "orvanel://app"};
  const CallOrigin chatgpt{kChatgptLabel, true, "https://chatgpt.com/c/1", "https://chatgpt.com"};
  const CallOrigin claude{kClaudeLabel, true, "https://claude.ai/chat/1", "https://claude.ai"};
  unsigned seen = 0;
  for (const auto& c : command_table()) {
    seen |= c.callers == kNoPage ? 4u : c.callers;
    EXPECT_EQ(names_command(texts.front_end, c.name), (c.callers & kFrontEnd) != 0)
        << c.name << ": the front end " << ((c.callers & kFrontEnd) ? "never calls it" : "calls it");
    EXPECT_EQ(names_command(texts.pages, c.name), c.page_scripts_call())
        << c.name << ": the page scripts " << (c.page_scripts_call() ? "never call it" : "call it");
    EXPECT_TRUE(window_allows(c, workspace, hosts)) << c.name;
    EXPECT_EQ(window_allows(c, chatgpt, hosts), c.page_scripts_call()) << c.name;
    EXPECT_EQ(window_allows(c, claude, hosts), c.page_scripts_call()) << c.name;
  }
  EXPECT_EQ(seen, 7u) << "every caller class has a command";
}

// Each row says what its body does with the store, and each command page scripts call what it
// acts on: nothing about a command is left to a list kept elsewhere.
TEST(CommandTable, EveryRowSaysItsStoreUseAndEveryPageCommandItsScope) {
  for (const auto& c : command_table()) {
    EXPECT_NE(c.store, StoreAccess::Unstated) << c.name << " does not say what it does with the store";
    if (c.page_scripts_call()) EXPECT_NE(c.scope, 0u) << c.name << " does not say what it acts on";
    if (!c.page_scripts_call()) EXPECT_EQ(c.scope, 0u) << c.name << ": no page script calls it";
  }
}

TEST(CommandTable, StoresAndResults) {
  std::set<std::string> with_store;
  for (const auto& c : command_table()) {
    if (!c.managed_store.empty()) with_store.insert(c.name + ":" + c.managed_store);
  }
  EXPECT_EQ(with_store.size(), 9u);
  EXPECT_TRUE(with_store.count("take_bridge_attachments:BridgeAttachmentStore"));
  EXPECT_TRUE(with_store.count("check_chatgpt_conversation_exists:ConversationCheckStore"));
  EXPECT_EQ(find_command("validate_retry_turn")->result_record, "RetryTurnRecord");
  EXPECT_EQ(find_command("take_bridge_attachments")->result, ResultKind::RecordList);
  EXPECT_EQ(find_command("get_summary")->result, ResultKind::OptionalText);
}

}  // namespace
}  // namespace orv
