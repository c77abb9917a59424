#pragma once
// What the imports keep between calls: the ChatGPT page's answers to "does this conversation
// still exist". Made once by the composition root and handed to the import's binder.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

struct ConversationCheckStore {
  std::mutex mu;
  std::map<std::string, std::optional<bool>> results;  // token -> pending / found / not found
};

struct ImportState {
  ConversationCheckStore conversation_checks;
};

}  // namespace orv
