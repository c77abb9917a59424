/*
 * Holds the commands as data: rows that describe arguments, result, way of running, callers, use
 * of the local store and what a provider page's call acts on. Seven functions return the rows of
 * one area each, build_table joins them into one vector, and command_table keeps that vector until
 * the program ends. find_command looks names up in an index of pointers into the same vector, so
 * the vector must be complete before the index is built and must not change afterwards. Nothing
 * here runs a command; check_provider_scope, for one, reads a row's name and scope.
 */
#include "commands/table.hpp"

#include <iterator>
#include <unordered_map>

namespace orv {

namespace {

using A = ArgKind;
using R = ResultKind;
using Run = RunMode;

// Fills ArgSpec by position, so its members must stay in the order key, kind, flag. The flag is
// true here for a key the call has to carry. In append_local_turn, threadId, role and plainText
// are made this way, while attachments, attemptId and syncState use opt and may be left out.
// check_provider_scope asks for "service", "threadId" and "attemptId" by exactly these spellings,
// so a key renamed in a row must be renamed there too.
ArgSpec req(const char* key, ArgKind kind) { return ArgSpec{key, kind, true}; }
// Leaving out an optional key also affects the window check, because check_provider_scope skips an
// argument the call does not have. provider_bridge_status takes attemptId through opt, so a call
// without it is judged by service and threadId alone, while stream_provider_bridge_turn lists
// attemptId with req. Changing req to opt for a key that the row's scope relies on therefore
// changes what that check can compare, not just what the body receives.
ArgSpec opt(const char* key, ArgKind kind) { return ArgSpec{key, kind, false}; }

// Local threads, turns, search, preferences and the small commands.
std::vector<CommandSpec> local_data_rows() {
  // clang-format off
  return {
      {.name = "quit_app", .callers = kFrontEnd, .store = StoreAccess::None},
      {.name = "debug_log", .args = {req("message", A::Text)}, .callers = kFrontEnd | kPageScripts,
       .store = StoreAccess::None, .scope = kActsOnNoService},
      {.name = "create_local_thread",
       .args = {req("service", A::Text), opt("title", A::Text), opt("projectName", A::Text)},
       .result = R::Record, .result_record = "ThreadRecord", .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "rename_thread", .args = {req("threadId", A::Text), req("title", A::Text)},
       .result = R::Record, .result_record = "ThreadRecord", .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "set_thread_hidden", .args = {req("threadId", A::Text), req("hidden", A::Boolean)},
       .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "set_thread_deleted", .args = {req("threadId", A::Text), req("deleted", A::Boolean)},
       .store = StoreAccess::Writes},
      {.name = "list_cached_threads", .result = R::RecordList, .result_record = "ThreadRecord",
       .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "delete_thread_local_copy", .args = {req("threadId", A::Text)}, .store = StoreAccess::Writes},
      {.name = "upsert_cached_thread_metadata",
       .args = {req("service", A::Text), req("remoteThreadId", A::Text), req("title", A::Text)},
       .result = R::Record, .result_record = "ThreadRecord", .store = StoreAccess::Writes},
      {.name = "get_thread_chain", .args = {req("threadId", A::Text)}, .result = R::TextList,
       .store = StoreAccess::Reads},
      {.name = "get_chain_original_conversation", .args = {req("threadId", A::Text)},
       .result = R::OptionalText, .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "list_turns_for_thread", .args = {req("threadId", A::Text)}, .result = R::RecordList,
       .result_record = "TurnRecord", .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "list_turn_page_for_thread",
       .args = {req("threadId", A::Text), req("limit", A::Integer), opt("beforeTurnId", A::Text),
                opt("afterTurnId", A::Text), opt("start", A::Integer)}, .result = R::Record,
       .result_record = "TurnPage", .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "get_turn", .args = {req("turnId", A::Text)}, .result = R::Record, .result_record = "TurnRecord",
       .runs = Run::Task, .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "find_turns_in_thread", .args = {req("threadId", A::Text), req("query", A::Text)},
       .result = R::Record, .result_record = "TurnCandidates", .runs = Run::NewestTask,
       .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "append_local_turn",
       .args = {req("threadId", A::Text), req("role", A::Text), req("plainText", A::Text),
                opt("attachments", A::AttachmentList), opt("attemptId", A::Text), opt("syncState", A::Text)},
       .result = R::Record, .result_record = "TurnRecord", .store = StoreAccess::Writes},
      {.name = "update_turn_text", .args = {req("turnId", A::Text), req("text", A::Text)},
       .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "get_committed_turn_count", .args = {req("threadId", A::Text)}, .result = R::Integer,
       .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "search_threads", .args = {req("query", A::Text), req("service", A::Text)},
       .result = R::RecordList, .result_record = "ThreadSearchHit", .runs = Run::NewestTask, .callers = kFrontEnd,
       .store = StoreAccess::Reads},
      {.name = "list_sync_audits", .args = {req("threadId", A::Text)}, .result = R::RecordList,
       .result_record = "SyncAuditRecord", .store = StoreAccess::Reads},
      {.name = "get_preference", .args = {req("key", A::Text)}, .result = R::OptionalText, .runs = Run::Task,
       .callers = kFrontEnd, .store = StoreAccess::None},
      {.name = "save_preference", .args = {req("key", A::Text), req("value", A::Text)}, .runs = Run::Task,
       .callers = kFrontEnd, .store = StoreAccess::None},
      {.name = "open_external", .args = {req("url", A::Text)}, .runs = Run::Task, .callers = kFrontEnd,
       .store = StoreAccess::None},
      {.name = "copy_to_clipboard", .args = {req("text", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::None},
      {.name = "start_root_dragging", .store = StoreAccess::None},
  };
  // clang-format on
}

// Provider windows.
std::vector<CommandSpec> provider_window_rows() {
  // clang-format off
  return {
      {.name = "open_service_window", .args = {req("service", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::None},
      {.name = "reveal_service_window", .args = {req("service", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::None},
      {.name = "hide_service_window", .args = {req("service", A::Text)}, .store = StoreAccess::Writes},
      {.name = "switch_tab", .args = {req("service", A::Text)}, .store = StoreAccess::Writes},
      {.name = "set_webviews_visible", .args = {req("visible", A::Boolean)}, .store = StoreAccess::Writes},
      {.name = "sign_out_provider", .args = {req("service", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "open_claude_conversation", .args = {req("remoteThreadId", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "reinject_thread_hide_css", .args = {req("service", A::Text)}, .store = StoreAccess::Writes},
      {.name = "navigate_provider_to_new_chat", .store = StoreAccess::Writes},
      {.name = "report_provider_auth_surface", .args = {req("service", A::Text), req("visible", A::Boolean)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnServiceArg},
      {.name = "inject_into_service_webview", .args = {req("service", A::Text), req("script", A::Text)},
       .result = R::Text, .runs = Run::Task, .store = StoreAccess::Writes},
  };
  // clang-format on
}

// Provider bridge and send attempts.
std::vector<CommandSpec> bridge_rows() {
  // clang-format off
  return {
      {.name = "append_provider_user_turn", .args = {req("input", A::UserTurn)}, .result = R::Record,
       .result_record = "TurnRecord", .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "send_message_via_provider",
       .args = {req("threadId", A::Text), req("service", A::Text), req("message", A::Text),
                opt("attachments", A::AttachmentList), opt("attemptId", A::Text),
                opt("localUserTurnId", A::Text)}, .callers = kFrontEnd | kPageScripts,
       .store = StoreAccess::Writes, .scope = kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg,
       .managed_store = "BridgeAttachmentStore"},
      {.name = "take_bridge_attachments", .args = {req("attemptId", A::Text)}, .result = R::RecordList,
       .result_record = "BridgeAttachmentInput", .callers = kPageScripts, .store = StoreAccess::Writes,
       .scope = kActsOnAttemptArg, .managed_store = "BridgeAttachmentStore"},
      {.name = "note_provider_send_click",
       .args = {req("threadId", A::Text), req("service", A::Text), req("attemptId", A::Text),
                opt("remoteThreadId", A::Text), opt("messageId", A::Text)},
       .result = R::Boolean, .callers = kPageScripts, .store = StoreAccess::Writes,
       .scope = kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {.name = "provider_bridge_status",
       .args = {req("threadId", A::Text), req("service", A::Text), opt("attemptId", A::Text),
                req("status", A::Text), opt("message", A::Text)}, .callers = kPageScripts,
       .store = StoreAccess::Writes, .scope = kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {.name = "provider_bridge_failed",
       .args = {req("threadId", A::Text), req("service", A::Text), opt("attemptId", A::Text),
                req("message", A::Text)}, .callers = kPageScripts, .store = StoreAccess::Writes,
       .scope = kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {.name = "stream_provider_bridge_turn",
       .args = {req("threadId", A::Text), req("service", A::Text), req("attemptId", A::Text),
                req("assistantText", A::Text), opt("assistantRenderedHtml", A::Text),
                opt("imageUrls", A::TextList), opt("isFinal", A::Boolean), opt("remoteThreadId", A::Text)},
       .result = R::Record,
       .result_record = "TurnRecord", .callers = kPageScripts, .store = StoreAccess::Writes,
       .scope = kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {.name = "finish_provider_bridge_turn",
       .args = {req("threadId", A::Text), req("service", A::Text), opt("attemptId", A::Text),
                req("assistantText", A::Text), opt("assistantRenderedHtml", A::Text),
                opt("captureDiagnostics", A::JsonValue), opt("imageUrls", A::TextList),
                opt("remoteUrl", A::Text), opt("remoteThreadId", A::Text), opt("sourceNodeId", A::Text)},
       .result = R::Record, .result_record = "TurnRecord", .callers = kPageScripts,
       .store = StoreAccess::Writes, .scope = kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {.name = "stop_provider_generation", .args = {req("service", A::Text), opt("attemptId", A::Text)},
       .result = R::Boolean, .runs = Run::Task, .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "edit_message_via_provider",
       .args = {req("threadId", A::Text), opt("service", A::Text), req("remoteThreadId", A::Text),
                opt("messageNodeId", A::Text), req("oldText", A::Text), req("newText", A::Text),
                opt("messagePosition", A::Integer)}, .callers = kFrontEnd, .store = StoreAccess::Writes,
       .managed_store = "BranchSwitchStore"},
      {.name = "report_edit_status",
       .args = {req("threadId", A::Text), req("ok", A::Boolean), req("message", A::Text)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnThreadArg},
      {.name = "report_edit_regenerated", .args = {req("threadId", A::Text)}, .callers = kPageScripts,
       .store = StoreAccess::Writes, .scope = kActsOnThreadArg},
      {.name = "accept_provider_branch", .args = {req("threadId", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes, .managed_store = "BranchSwitchStore"},
      {.name = "list_failed_turn_ids", .args = {req("threadId", A::Text)}, .result = R::TextList,
       .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "validate_retry_turn", .args = {req("threadId", A::Text), req("turnId", A::Text)},
       .result = R::Record, .result_record = "RetryTurnRecord", .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "supersede_retry_turn",
       .args = {req("originalTurnId", A::Text), req("replacementTurnId", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "withdraw_unsent_turn", .args = {req("threadId", A::Text), req("turnId", A::Text)},
       .callers = kFrontEnd, .store = StoreAccess::Writes},
  };
  // clang-format on
}

// Provider import and index.
std::vector<CommandSpec> import_rows() {
  // clang-format off
  return {
      {.name = "refresh_provider_threads", .args = {req("service", A::Text), opt("requestId", A::Text)},
       .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "finish_provider_thread_index",
       .args = {req("service", A::Text), req("threads", A::ThreadList), opt("coveredSince", A::Integer),
                opt("requestId", A::Text)},
       .result = R::RecordList,
       .result_record = "ThreadRecord", .callers = kPageScripts, .store = StoreAccess::Writes,
       .scope = kActsOnServiceArg},
      {.name = "provider_index_failed",
       .args = {req("service", A::Text), req("message", A::Text), opt("requestId", A::Text)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnServiceArg},
      {.name = "import_provider_thread",
       .args = {req("service", A::Text), req("remoteThreadId", A::Text), opt("forceReload", A::Boolean)},
       .callers = kFrontEnd | kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnServiceArg},
      {.name = "finish_provider_thread_import",
       .args = {req("service", A::Text), req("remoteThreadId", A::Text), req("title", A::Text),
                req("turns", A::ImportTurnList), opt("silent", A::Boolean), opt("forceReload", A::Boolean),
                opt("debugInfo", A::JsonValue), opt("updatedAt", A::Integer),
                opt("createdAt", A::Integer)}, .result = R::Record,
       .result_record = "ThreadRecord", .runs = Run::Task, .callers = kPageScripts,
       .store = StoreAccess::Writes, .scope = kActsOnServiceArg, .managed_store = "BranchSwitchStore"},
      {.name = "provider_import_failed",
       .args = {req("service", A::Text), req("remoteThreadId", A::Text), req("message", A::Text)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnServiceArg},
      {.name = "check_chatgpt_conversation_exists", .args = {req("conversationId", A::Text)},
       .result = R::Boolean, .runs = Run::Task, .store = StoreAccess::Writes,
       .managed_store = "ConversationCheckStore"},
      {.name = "store_conversation_check_result", .args = {req("token", A::Text), opt("exists", A::Boolean)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnChatgpt,
       .managed_store = "ConversationCheckStore"},
  };
  // clang-format on
}

// Workspace fields and provider projects.
std::vector<CommandSpec> workspace_rows() {
  // clang-format off
  return {
      {.name = "get_workspace_id", .args = {req("threadId", A::Text)}, .result = R::OptionalText,
       .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "set_workspace_id", .args = {req("threadId", A::Text), req("workspaceId", A::Text)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnThreadArg},
      {.name = "get_workspace_name", .args = {req("threadId", A::Text)}, .result = R::OptionalText,
       .store = StoreAccess::Reads},
      {.name = "set_workspace_name", .args = {req("threadId", A::Text), req("workspaceName", A::Text)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnThreadArg},
      {.name = "set_workspace_origin", .args = {req("threadId", A::Text), req("origin", A::Text)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnThreadArg},
      {.name = "list_native_projects", .store = StoreAccess::Writes},
      {.name = "run_workspace_rename",
       .args = {req("workspaceId", A::Text), req("workspaceName", A::Text), req("threadId", A::Text)},
       .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "run_rename_conversation", .args = {req("conversationId", A::Text), req("newTitle", A::Text)},
       .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "run_workspace_assignment",
       .args = {req("workspaceName", A::Text), req("conversationId", A::Text), req("threadId", A::Text),
                opt("adoptProjectName", A::Text)}, .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "assign_conversation_to_project",
       .args = {req("conversationId", A::Text), req("gizmoId", A::Text), req("threadId", A::Text)},
       .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "rename_claude_conversation",
       .args = {req("remoteThreadId", A::Text), req("newTitle", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "run_claude_session_assignment",
       .args = {req("workspaceName", A::Text), req("conversationId", A::Text), req("threadId", A::Text),
                opt("existingProjectUuid", A::Text)}, .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "workspace_assignment_done",
       .args = {req("threadId", A::Text), req("workspaceId", A::Text), req("success", A::Boolean),
                opt("nativeTitle", A::Text)}, .callers = kPageScripts, .store = StoreAccess::Writes,
       .scope = kActsOnThreadArg},
  };
  // clang-format on
}

// Memories, summaries and session transitions.
std::vector<CommandSpec> memory_rows() {
  // clang-format off
  return {
      {.name = "add_memory",
       .args = {req("threadId", A::Text), req("category", A::Text), opt("label", A::Text),
                req("content", A::Text), opt("sourceMs", A::Integer)}, .result = R::Record,
       .result_record = "MemoryRecord", .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "update_memory",
       .args = {req("memoryId", A::Text), req("category", A::Text), opt("label", A::Text),
                req("content", A::Text), opt("sourceMs", A::Integer)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "delete_memory", .args = {req("memoryId", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "list_memories", .args = {req("threadId", A::Text)}, .result = R::RecordList,
       .result_record = "MemoryRecord", .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "list_collection_memories", .args = {req("name", A::Text)}, .result = R::RecordList,
       .result_record = "MemoryRecord", .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "list_memory_collections", .result = R::RecordList, .result_record = "MemoryCollectionSummary",
       .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "save_thread_memories_as_collection",
       .args = {req("threadId", A::Text), req("name", A::Text)}, .result = R::Integer, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "dismiss_memory_suggestion", .args = {req("threadId", A::Text), req("contentHash", A::Text)},
       .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "list_memory_suggestion_dismissals", .args = {req("threadId", A::Text)}, .result = R::TextList,
       .callers = kFrontEnd, .store = StoreAccess::Reads},
      {.name = "get_summary", .args = {req("threadId", A::Text), req("summaryType", A::Text)},
       .result = R::OptionalText, .store = StoreAccess::Reads},
      {.name = "upsert_summary",
       .args = {req("threadId", A::Text), req("summaryType", A::Text), req("content", A::Text),
                req("coversUpToTurn", A::Integer)}, .store = StoreAccess::Writes},
      {.name = "get_summarizer_thread_id", .args = {req("threadId", A::Text)}, .result = R::OptionalText,
       .store = StoreAccess::Reads},
      {.name = "set_summarizer_thread_id", .args = {req("threadId", A::Text), req("summarizerId", A::Text)},
       .store = StoreAccess::Writes},
      {.name = "reset_thread_for_new_session", .args = {req("threadId", A::Text)}, .result = R::Text,
       .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "set_session_transition_active", .args = {req("active", A::Boolean)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
  };
  // clang-format on
}

// Artifacts, saved and dropped files, sandbox downloads.
std::vector<CommandSpec> file_rows() {
  // clang-format off
  return {
      {.name = "attach_provider_artifacts",
       .args = {req("service", A::Text), req("remoteThreadId", A::Text), req("artifacts", A::ArtifactList)},
       .result = R::Integer, .callers = kPageScripts, .store = StoreAccess::Writes,
       .scope = kActsOnServiceArg},
      {.name = "open_artifact_preview", .args = {req("turnId", A::Text)}, .callers = kFrontEnd,
       .store = StoreAccess::Writes},
      {.name = "close_artifact_preview", .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "save_artifact_file", .args = {req("filename", A::Text), req("contents", A::Text)},
       .result = R::Text, .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "read_dropped_file", .args = {req("path", A::Text)}, .result = R::Record,
       .result_record = "DroppedFile", .callers = kFrontEnd, .store = StoreAccess::Writes},
      {.name = "download_chatgpt_sandbox_file",
       .args = {req("threadId", A::Text), req("remoteThreadId", A::Text), req("sandboxPath", A::Text),
                opt("providerMessageId", A::Text)}, .result = R::Text, .runs = Run::Task,
       .callers = kFrontEnd, .store = StoreAccess::Writes, .managed_store = "SandboxDownloadStore"},
      {.name = "store_sandbox_download_result", .args = {req("token", A::Text), req("result", A::JsonValue)},
       .callers = kPageScripts, .store = StoreAccess::Writes, .scope = kActsOnChatgpt,
       .managed_store = "SandboxDownloadStore"},
  };
  // clang-format on
}

// One row a command, all the dispatcher knows of it: arguments in reading order, its result,
// how it runs, who calls it, what it does with the local store, what a provider page's call of
// it acts on, and the managed store its body uses.
std::vector<CommandSpec> build_table() {
  // Each row that lists kPageScripts among its callers also sets a scope, because
  // check_provider_scope refuses a provider window's call to a row whose scope is 0. The bits must
  // fit the row's arguments: kActsOnServiceArg reads service, kActsOnThreadArg reads threadId and
  // kActsOnAttemptArg reads attemptId. store_conversation_check_result has only token and exists,
  // neither of which leads to a service, so it uses kActsOnChatgpt, which ties it to the chatgpt
  // window instead.
  std::vector<CommandSpec> table;
  // The braces hold function pointers, which works because all seven functions have the same
  // signature. A new group needs that signature and a place in this list; otherwise find_command
  // never sees its rows. The order here is the order of command_table, local data first and files
  // last, and rows keep their order within a group. For lookup by name the order matters only if
  // two rows share a name.
  for (auto rows : {local_data_rows, provider_window_rows, bridge_rows, import_rows, workspace_rows, memory_rows,
                    file_rows}) {
    // A member that a row does not mention keeps CommandSpec's default: quit_app names no result
    // and hide_service_window no callers, so a changed default reaches every row that is silent on
    // it. Designators must follow the order in which CommandSpec declares its members, so a row
    // puts name, args, result, result_record, runs, callers, store, scope and managed_store in
    // that order or does not compile. Rows whose result is Record or RecordList also give the
    // record's name in result_record.
    auto part = rows();
    // Both iterators must come from one vector, which is why the rows sit in a local first;
    // calling rows() twice would pair iterators of two different vectors. The local is not const,
    // so the move iterators can take over what its rows own instead of copying it. The table may
    // reallocate while it grows, so no address of a row may be kept during this loop; find_command
    // takes addresses only once the build is over.
    table.insert(table.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  // Some finished rows belong together through managed_store. send_message_via_provider and
  // take_bridge_attachments share BridgeAttachmentStore, check_chatgpt_conversation_exists and
  // store_conversation_check_result share ConversationCheckStore, and
  // download_chatgpt_sandbox_file and store_sandbox_download_result share SandboxDownloadStore.
  // BranchSwitchStore is named by edit_message_via_provider, accept_provider_branch and
  // finish_provider_thread_import. A store's name has to change in all of its rows at once.
  return table;
}

}  // namespace

// Gives every caller a reference to the same table, built on the first call. C++ lets one thread
// run that build while others arriving at the same time wait for it, so no lock is needed here. If
// the build throws, the static stays unset and the next call tries again. Because the table is
// made on demand, an initializer of a global in another source file can call this and still get
// all the rows.
const std::vector<CommandSpec>& command_table() {
  // const keeps the number of rows and their addresses fixed, and the pointers held by
  // find_command depend on that: adding a row later could reallocate the vector and leave them
  // dangling. The table is destroyed at program exit, so the destructor of a static object that
  // was finished before it must not use it.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Returns a borrowed pointer to the command's row, or null when no row has that name; the caller
// must test for null before reading it and must not delete it. The first call builds the index and
// later calls only read it, so calls from several threads need no lock. Names match character by
// character: "quit_app" gives the first row of the table, while "Quit_App" and an empty name give
// null.
const CommandSpec* find_command(std::string_view name) {
  // The keys are views of the names in the rows, not copies, so the table must outlive this map.
  // It does: the initializer calls command_table, which finishes the table before the map is
  // finished, and statics are destroyed in reverse order, so the map goes first. The lambda is
  // there so that the filled map can be const from the start.
  static const std::unordered_map<std::string_view, const CommandSpec*> by_name = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    // The loop variable must be a reference: with a copy, &c would point at a temporary row that
    // is gone after each pass. emplace leaves an existing key alone, so if two rows had the same
    // name, the earlier one in build_table's order would answer and the later one would stay in
    // command_table but never be found here. Nothing reports such a duplicate, so names have to be
    // kept unique by hand.
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  // The lookup hashes the characters of the view as given and makes no string of them. The name
  // may thus be part of a longer buffer without a terminator, and it needs to live only until this
  // call returns.
  auto it = by_name.find(name);
  // The pointer leads into command_table's own vector, so two lookups of one name give the same
  // address, and it stays valid after the caller's name is gone.
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace orv
