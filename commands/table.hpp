#pragma once
// Every command pages may call, as data, one row each: its JSON arguments in the order they are
// read, the kind of its result, whether it runs inside the dispatch or as a task, which pages
// call it (which also fixes which windows may), what it does with the local store and what a
// provider page's call of it acts on. No other command exists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

enum class ArgKind {
  Text,            // std::string
  Boolean,         // bool
  Integer,         // std::int64_t
  JsonValue,       // Json, null included
  TextList,        // std::vector<std::string>
  UserTurn,        // ProviderUserTurnInput
  AttachmentList,  // std::vector<BridgeAttachmentInput>
  ImportTurnList,  // std::vector<ProviderImportTurnInput>
  ThreadList,      // std::vector<ProviderThreadInput>
  ArtifactList,    // std::vector<ProviderArtifactInput>
};

enum class ResultKind { Nothing, Text, OptionalText, Boolean, Integer, TextList, Record, RecordList };

// NewestTask: a task of which only the newest call counts; an older call still working when a
// newer one comes is dropped (newest_calls.hpp).
enum class RunMode { Sync, Task, NewestTask };

// Callers, as bits; a command with neither bit is called by no page (workspace window only).
inline constexpr unsigned kNoPage = 0;
inline constexpr unsigned kFrontEnd = 1;
inline constexpr unsigned kPageScripts = 2;

// What a command's body does with the local store. While start-up still checks the store,
// the workspace's reading commands may be answered from it and everything else that reaches
// it waits. Every row says which; one that does not (Unstated) counts as writing.
enum class StoreAccess { Unstated, None, Reads, Writes };

// What a provider page's call acts on, as bits, checked against the calling window before the
// body runs. A command that page scripts call and that says none of these is refused to every
// provider page.
inline constexpr unsigned kActsOnNoService = 1;   // nothing of either provider (debug_log)
inline constexpr unsigned kActsOnServiceArg = 2;  // the service its "service" argument names
inline constexpr unsigned kActsOnThreadArg = 4;   // the thread its "threadId" names
inline constexpr unsigned kActsOnAttemptArg = 8;  // the send its "attemptId" names
inline constexpr unsigned kActsOnChatgpt = 16;    // answers only the ChatGPT page is asked for

struct ArgSpec {
  std::string key;  // camelCase, matched exactly
  ArgKind kind = ArgKind::Text;
  bool required = true;
};

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;  // declaration order
  ResultKind result = ResultKind::Nothing;
  std::string result_record;  // record name for Record / RecordList results
  RunMode runs = RunMode::Sync;
  unsigned callers = kNoPage;
  StoreAccess store = StoreAccess::Unstated;
  unsigned scope = 0;          // kActsOn* bits
  std::string managed_store;  // the managed store the body uses, empty for none

  bool page_scripts_call() const { return (callers & kPageScripts) != 0; }
};

// All commands, grouped by area.
const std::vector<CommandSpec>& command_table();
// The command of exactly that name, or nullptr.
const CommandSpec* find_command(std::string_view name);

}  // namespace orv
