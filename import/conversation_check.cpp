#include "import/conversation_check.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/random_hex.hpp"
#include "platform/main_thread.hpp"
#include "scripts/page_scripts.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

constexpr auto kMainThreadWait = std::chrono::seconds(20);

// Runs the window work on the main thread and waits for it. Answers the work's result, or an
// error when the main thread did not get to it in time.
Status on_main(Platform& platform, std::function<Status()> work) {
  auto done = wait_on_main<Status>(platform, kMainThreadWait, std::move(work));
  if (!done) return fail("the ChatGPT window did not answer");
  return std::move(*done);
}

void remove_entry(ConversationCheckStore& store, const std::string& token) {
  std::lock_guard lock(store.mu);
  store.results.erase(token);
}

}  // namespace

std::string make_conversation_check_token() {
  return "conv_check_" + std::to_string(now_ms_or_zero()) + "_" + random_hex_128();
}

Json conversation_check_json(const ConversationCheck& check) {
  return check ? Json(*check) : Json("unknown");
}

Result<ConversationCheck> check_chatgpt_conversation_exists(App& app, ConversationCheckStore& store,
                                                            const std::string& conversation_id,
                                                            const ConversationCheckWaits& waits) {
  // A thread kept on this computer has no conversation at ChatGPT to ask about.
  if (auto conversation = require_provider_conversation(kChatgptService, conversation_id); !conversation) {
    return std::move(conversation).take_error();
  }
  Platform& platform = app.platform;
  bool has_view = false;
  auto looked = on_main(platform, [&platform, &has_view] {
    has_view = platform.has_window(kChatgptLabel);
    return ok_status();
  });
  if (!looked) return fail(looked.error());
  if (!has_view) return ConversationCheck();

  const std::string token = make_conversation_check_token();
  {
    std::lock_guard lock(store.mu);
    store.results[token] = std::nullopt;
  }
  auto probe = conversation_check_probe_script(conversation_id, token);
  if (!probe) {
    remove_entry(store, token);
    return fail(probe.error());
  }
  auto evaluated = on_main(platform, [&platform, &hosts = app.hosts, script = *probe]() -> Status {
    // The probe asks the page's own host about the user's conversation: only ChatGPT may hear it.
    if (auto on = require_service_page(platform, hosts, kChatgptService); !on) return on;
    return platform.eval_script(kChatgptLabel, script);
  });
  if (!evaluated) {
    // A pending entry nobody will answer would only grow the store.
    remove_entry(store, token);
    return fail(evaluated.error());
  }

  for (int poll = 0; poll < waits.polls; ++poll) {
    if (waits.wait) {
      waits.wait();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::optional<bool> answer;
    {
      std::lock_guard lock(store.mu);
      auto it = store.results.find(token);
      // Taken out: the page answered that it could not tell.
      if (it == store.results.end()) {
        say("[dead-check] " + conversation_id + " the page could not tell \u2014 not known");
        return ConversationCheck();
      }
      answer = it->second;
    }
    if (!answer) continue;
    remove_entry(store, token);
    say("[dead-check] " + conversation_id + " exists=" + (*answer ? "true" : "false"));
    return ConversationCheck(*answer);
  }
  remove_entry(store, token);
  say("[dead-check] " + conversation_id + " timed out \u2014 not known");
  return ConversationCheck();
}

Status store_conversation_check_result(ConversationCheckStore& store, const CallOrigin& from,
                                       const std::string& token, std::optional<bool> exists) {
  if (from.window_label != kChatgptLabel || !from.top_frame) {
    return fail("store_conversation_check_result is answered only by the ChatGPT page");
  }
  std::lock_guard lock(store.mu);
  auto it = store.results.find(token);
  if (it == store.results.end()) return ok_status();
  if (exists) {
    it->second = *exists;
  } else if (!it->second) {
    store.results.erase(it);
  }
  return ok_status();
}

}  // namespace orv
