#pragma once
// Does a ChatGPT conversation still exist? Only the signed-in ChatGPT page can ask, so the
// check files a token, has the page probe the conversation, and waits for the page to answer
// under that token. A check that cannot run, or gets no answer, says it does not know: it never
// says a conversation exists that nobody saw, nor that a live one is gone.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

#include "commands/app.hpp"
#include "core/result.hpp"
#include "import/state.hpp"

namespace orv {

// "conv_check_", the epoch milliseconds (0 when the clock cannot be read), "_" and 32 random
// hex digits: two checks begun in one millisecond never share an entry, and a page cannot
// guess another check's token.
std::string make_conversation_check_token();

// How the check waits between its looks at the store: `polls` looks, each after `wait`.
struct ConversationCheckWaits {
  int polls = 120;
  std::function<void()> wait;  // empty: 50 ms of real time
};

// The page's answer, or nothing when it is not known.
using ConversationCheck = std::optional<bool>;
// As the command answers it: true, false or "unknown".
Json conversation_check_json(const ConversationCheck& check);

// A thread's own "local-" placeholder names no ChatGPT conversation: refused before anything,
// with the sentence of require_provider_conversation. No ChatGPT window: not known, at once,
// nothing filed. A window that shows another site than
// ChatGPT (a sign-in page among them) gets no probe: the refusal of require_service_page.
// Otherwise files a pending token, evaluates the probe in the ChatGPT page and polls the store:
// the answer, or not known when none came in time; the entry is removed either way, and also
// when the probe could not be evaluated (that error is answered). Runs off the main thread (it
// waits); window work is handed to the main thread.
Result<ConversationCheck> check_chatgpt_conversation_exists(App& app, ConversationCheckStore& store,
                                                            const std::string& conversation_id,
                                                            const ConversationCheckWaits& waits = {});

// The probe's answer: found, not found, or (nothing) the page could not tell, which takes the
// token out so the check answers not known at once. Only the ChatGPT window's top frame may
// answer; an answer for a token that is not pending (never filed, or already taken out) is
// dropped; a later answer replaces one not yet taken, but a "could not tell" never replaces a
// found or not found.
Status store_conversation_check_result(ConversationCheckStore& store, const CallOrigin& from,
                                       const std::string& token, std::optional<bool> exists);

}  // namespace orv
