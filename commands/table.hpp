#pragma once
// Every command pages may call, as data: its JSON arguments in the order they are read, the
// kind of its result, whether it runs inside the dispatch or as a task, and which pages call
// it (which also fixes which windows may). No other command exists.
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

enum class RunMode { Sync, Task };

// Callers, as bits; a command with neither bit is called by no page (workspace window only).
inline constexpr unsigned kNoPage = 0;
inline constexpr unsigned kFrontEnd = 1;
inline constexpr unsigned kPageScripts = 2;

// What a command's body does with the local store. While start-up still checks the store,
// the workspace's reading commands may be answered from it and everything else that reaches
// it waits; a command not marked otherwise counts as writing.
enum class StoreAccess { None, Reads, Writes };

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
  std::string store;  // the managed store the body uses, empty for none
  StoreAccess store_access = StoreAccess::Writes;

  bool page_scripts_call() const { return (callers & kPageScripts) != 0; }
};

// All commands, grouped by area.
const std::vector<CommandSpec>& command_table();
// The command of exactly that name, or nullptr.
const CommandSpec* find_command(std::string_view name);

}  // namespace orv
