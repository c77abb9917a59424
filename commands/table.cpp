#include "commands/table.hpp"

#include <unordered_map>

namespace orv {

namespace {

using A = ArgKind;
using R = ResultKind;
using Run = RunMode;

ArgSpec req(const char* key, ArgKind kind) { return ArgSpec{key, kind, true}; }
ArgSpec opt(const char* key, ArgKind kind) { return ArgSpec{key, kind, false}; }

// Each row: name; arguments in reading order; result kind and record; how it runs; who calls
// it; the managed store its body uses.
std::vector<CommandSpec> build_table() {
  // clang-format off
  return {
      // Local threads, turns, search, preferences and the small commands
      {"quit_app", {}, R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"debug_log",
       {req("message", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd | kPageScripts, ""},
      {"create_local_thread",
       {req("service", A::Text), opt("title", A::Text), opt("projectName", A::Text)},
       R::Record, "ThreadRecord", Run::Sync, kFrontEnd, ""},
      {"rename_thread",
       {req("threadId", A::Text), req("title", A::Text)},
       R::Record, "ThreadRecord", Run::Sync, kFrontEnd, ""},
      {"set_thread_hidden",
       {req("threadId", A::Text), req("hidden", A::Boolean)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"set_thread_deleted",
       {req("threadId", A::Text), req("deleted", A::Boolean)},
       R::Nothing, "", Run::Sync, kNoPage, ""},
      {"list_cached_threads", {}, R::RecordList, "ThreadRecord", Run::Sync, kFrontEnd, ""},
      {"delete_thread_local_copy",
       {req("threadId", A::Text)},
       R::Nothing, "", Run::Sync, kNoPage, ""},
      {"upsert_cached_thread_metadata",
       {req("service", A::Text), req("remoteThreadId", A::Text), req("title", A::Text)},
       R::Record, "ThreadRecord", Run::Sync, kNoPage, ""},
      {"get_thread_chain", {req("threadId", A::Text)}, R::TextList, "", Run::Sync, kNoPage, ""},
      {"get_chain_original_conversation",
       {req("threadId", A::Text)},
       R::OptionalText, "", Run::Sync, kFrontEnd, ""},
      {"list_turns_for_thread",
       {req("threadId", A::Text)},
       R::RecordList, "TurnRecord", Run::Sync, kFrontEnd, ""},
      {"list_turn_page_for_thread",
       {req("threadId", A::Text), req("limit", A::Integer), opt("beforeTurnId", A::Text),
       opt("afterTurnId", A::Text), opt("start", A::Integer)},
       R::Record, "TurnPage", Run::Sync, kFrontEnd, ""},
      {"find_turns_in_thread",
       {req("threadId", A::Text), req("query", A::Text)},
       R::Record, "TurnCandidates", Run::Sync, kFrontEnd, ""},
      {"append_local_turn",
       {req("threadId", A::Text), req("role", A::Text), req("plainText", A::Text),
       opt("attachments", A::AttachmentList), opt("attemptId", A::Text), opt("syncState", A::Text)},
       R::Record, "TurnRecord", Run::Sync, kNoPage, ""},
      {"update_turn_text",
       {req("turnId", A::Text), req("text", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"get_committed_turn_count",
       {req("threadId", A::Text)},
       R::Integer, "", Run::Sync, kFrontEnd, ""},
      {"search_threads",
       {req("query", A::Text), req("service", A::Text)},
       R::RecordList, "ThreadSearchHit", Run::Sync, kFrontEnd, ""},
      {"list_sync_audits",
       {req("threadId", A::Text)},
       R::RecordList, "SyncAuditRecord", Run::Sync, kNoPage, ""},
      {"get_preference", {req("key", A::Text)}, R::OptionalText, "", Run::Task, kFrontEnd, ""},
      {"save_preference",
       {req("key", A::Text), req("value", A::Text)},
       R::Nothing, "", Run::Task, kFrontEnd, ""},
      {"open_external", {req("url", A::Text)}, R::Nothing, "", Run::Task, kFrontEnd, ""},
      {"copy_to_clipboard", {req("text", A::Text)}, R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"start_root_dragging", {}, R::Nothing, "", Run::Sync, kNoPage, ""},

      // Provider windows
      {"open_service_window", {req("service", A::Text)}, R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"reveal_service_window",
       {req("service", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"hide_service_window", {req("service", A::Text)}, R::Nothing, "", Run::Sync, kNoPage, ""},
      {"switch_tab", {req("service", A::Text)}, R::Nothing, "", Run::Sync, kNoPage, ""},
      {"set_webviews_visible",
       {req("visible", A::Boolean)},
       R::Nothing, "", Run::Sync, kNoPage, ""},
      {"sign_out_provider", {req("service", A::Text)}, R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"open_claude_conversation",
       {req("remoteThreadId", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"reinject_thread_hide_css",
       {req("service", A::Text)},
       R::Nothing, "", Run::Sync, kNoPage, ""},
      {"navigate_provider_to_new_chat", {}, R::Nothing, "", Run::Sync, kNoPage, ""},
      {"report_provider_auth_surface",
       {req("service", A::Text), req("visible", A::Boolean)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"inject_into_service_webview",
       {req("service", A::Text), req("script", A::Text)},
       R::Text, "", Run::Task, kNoPage, ""},

      // Provider bridge and send attempts
      {"append_provider_user_turn",
       {req("input", A::UserTurn)},
       R::Record, "TurnRecord", Run::Sync, kFrontEnd, ""},
      {"send_message_via_provider",
       {req("threadId", A::Text), req("service", A::Text), req("message", A::Text),
       opt("attachments", A::AttachmentList), opt("attemptId", A::Text), opt("localUserTurnId",
       A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd | kPageScripts, "BridgeAttachmentStore"},
      {"take_bridge_attachments",
       {req("attemptId", A::Text)},
       R::RecordList, "BridgeAttachmentInput", Run::Sync, kPageScripts, "BridgeAttachmentStore"},
      {"provider_bridge_status",
       {req("threadId", A::Text), req("service", A::Text), opt("attemptId", A::Text), req("status",
       A::Text), opt("message", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"provider_bridge_failed",
       {req("threadId", A::Text), req("service", A::Text), opt("attemptId", A::Text), req("message",
       A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"stream_provider_bridge_turn",
       {req("threadId", A::Text), req("service", A::Text), req("attemptId", A::Text),
       req("assistantText", A::Text), opt("assistantRenderedHtml", A::Text), opt("imageUrls",
       A::TextList), opt("isFinal", A::Boolean)},
       R::Record, "TurnRecord", Run::Sync, kPageScripts, ""},
      {"finish_provider_bridge_turn",
       {req("threadId", A::Text), req("service", A::Text), opt("attemptId", A::Text),
       req("assistantText", A::Text), opt("assistantRenderedHtml", A::Text),
       opt("captureDiagnostics", A::JsonValue), opt("imageUrls", A::TextList), opt("remoteUrl",
       A::Text), opt("remoteThreadId", A::Text), opt("sourceNodeId", A::Text)},
       R::Record, "TurnRecord", Run::Sync, kPageScripts, ""},
      {"stop_provider_generation",
       {req("service", A::Text), opt("attemptId", A::Text)},
       R::Boolean, "", Run::Task, kFrontEnd, ""},
      {"edit_message_via_provider",
       {req("threadId", A::Text), opt("service", A::Text), req("remoteThreadId", A::Text),
       opt("messageNodeId", A::Text), req("oldText", A::Text), req("newText", A::Text),
       opt("messagePosition", A::Integer)},
       R::Nothing, "", Run::Sync, kFrontEnd, "BranchSwitchStore"},
      {"report_edit_status",
       {req("threadId", A::Text), req("ok", A::Boolean), req("message", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"report_edit_regenerated",
       {req("threadId", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"accept_provider_branch",
       {req("threadId", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, "BranchSwitchStore"},
      {"list_failed_turn_ids",
       {req("threadId", A::Text)},
       R::TextList, "", Run::Sync, kFrontEnd, ""},
      {"validate_retry_turn",
       {req("threadId", A::Text), req("turnId", A::Text)},
       R::Record, "RetryTurnRecord", Run::Sync, kFrontEnd, ""},
      {"supersede_retry_turn",
       {req("originalTurnId", A::Text), req("replacementTurnId", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},

      // Provider import and index
      {"refresh_provider_threads",
       {req("service", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"finish_provider_thread_index",
       {req("service", A::Text), req("threads", A::ThreadList)},
       R::RecordList, "ThreadRecord", Run::Sync, kPageScripts, ""},
      {"provider_index_failed",
       {req("service", A::Text), req("message", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"import_provider_thread",
       {req("service", A::Text), req("remoteThreadId", A::Text), opt("forceReload", A::Boolean)},
       R::Nothing, "", Run::Sync, kFrontEnd | kPageScripts, ""},
      {"finish_provider_thread_import",
       {req("service", A::Text), req("remoteThreadId", A::Text), req("title", A::Text), req("turns",
       A::ImportTurnList), opt("silent", A::Boolean), opt("forceReload", A::Boolean),
       opt("debugInfo", A::JsonValue)},
       R::Record, "ThreadRecord", Run::Task, kPageScripts, "BranchSwitchStore"},
      {"provider_import_failed",
       {req("service", A::Text), req("remoteThreadId", A::Text), req("message", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"check_chatgpt_conversation_exists",
       {req("conversationId", A::Text)},
       R::Boolean, "", Run::Task, kNoPage, "ConversationCheckStore"},
      {"store_conversation_check_result",
       {req("token", A::Text), req("exists", A::Boolean)},
       R::Nothing, "", Run::Sync, kPageScripts, "ConversationCheckStore"},

      // Workspace features
      {"get_workspace_id",
       {req("threadId", A::Text)},
       R::OptionalText, "", Run::Sync, kFrontEnd, ""},
      {"set_workspace_id",
       {req("threadId", A::Text), req("workspaceId", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"get_workspace_name",
       {req("threadId", A::Text)},
       R::OptionalText, "", Run::Sync, kNoPage, ""},
      {"set_workspace_name",
       {req("threadId", A::Text), req("workspaceName", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"set_workspace_origin",
       {req("threadId", A::Text), req("origin", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"list_native_projects", {}, R::Nothing, "", Run::Sync, kNoPage, ""},
      {"run_workspace_rename",
       {req("workspaceId", A::Text), req("workspaceName", A::Text), req("threadId", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"run_rename_conversation",
       {req("conversationId", A::Text), req("newTitle", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"run_workspace_assignment",
       {req("workspaceName", A::Text), req("conversationId", A::Text), req("threadId", A::Text),
       opt("adoptProjectName", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"assign_conversation_to_project",
       {req("conversationId", A::Text), req("gizmoId", A::Text), req("threadId", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"rename_claude_conversation",
       {req("remoteThreadId", A::Text), req("newTitle", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"run_claude_session_assignment",
       {req("workspaceName", A::Text), req("conversationId", A::Text), req("threadId", A::Text),
       opt("existingProjectUuid", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"workspace_assignment_done",
       {req("threadId", A::Text), req("workspaceId", A::Text), req("success", A::Boolean),
       opt("nativeTitle", A::Text)},
       R::Nothing, "", Run::Sync, kPageScripts, ""},
      {"add_memory",
       {req("threadId", A::Text), req("category", A::Text), opt("label", A::Text), req("content",
       A::Text), opt("sourceMs", A::Integer)},
       R::Record, "MemoryRecord", Run::Sync, kFrontEnd, ""},
      {"update_memory",
       {req("memoryId", A::Text), req("category", A::Text), opt("label", A::Text), req("content",
       A::Text), opt("sourceMs", A::Integer)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"delete_memory", {req("memoryId", A::Text)}, R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"list_memories",
       {req("threadId", A::Text)},
       R::RecordList, "MemoryRecord", Run::Sync, kFrontEnd, ""},
      {"list_collection_memories",
       {req("name", A::Text)},
       R::RecordList, "MemoryRecord", Run::Sync, kFrontEnd, ""},
      {"list_memory_collections",
       {},
       R::RecordList, "MemoryCollectionSummary", Run::Sync, kFrontEnd, ""},
      {"save_thread_memories_as_collection",
       {req("threadId", A::Text), req("name", A::Text)},
       R::Integer, "", Run::Sync, kFrontEnd, ""},
      {"dismiss_memory_suggestion",
       {req("threadId", A::Text), req("contentHash", A::Text)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"list_memory_suggestion_dismissals",
       {req("threadId", A::Text)},
       R::TextList, "", Run::Sync, kFrontEnd, ""},
      {"get_summary",
       {req("threadId", A::Text), req("summaryType", A::Text)},
       R::OptionalText, "", Run::Sync, kNoPage, ""},
      {"upsert_summary",
       {req("threadId", A::Text), req("summaryType", A::Text), req("content", A::Text),
       req("coversUpToTurn", A::Integer)},
       R::Nothing, "", Run::Sync, kNoPage, ""},
      {"get_summarizer_thread_id",
       {req("threadId", A::Text)},
       R::OptionalText, "", Run::Sync, kNoPage, ""},
      {"set_summarizer_thread_id",
       {req("threadId", A::Text), req("summarizerId", A::Text)},
       R::Nothing, "", Run::Sync, kNoPage, ""},
      {"reset_thread_for_new_session",
       {req("threadId", A::Text)},
       R::Text, "", Run::Sync, kFrontEnd, ""},
      {"set_session_transition_active",
       {req("active", A::Boolean)},
       R::Nothing, "", Run::Sync, kFrontEnd, ""},
      {"attach_provider_artifacts",
       {req("service", A::Text), req("remoteThreadId", A::Text), req("artifacts", A::ArtifactList)},
       R::Integer, "", Run::Sync, kPageScripts, ""},
      {"save_artifact_file",
       {req("filename", A::Text), req("contents", A::Text)},
       R::Text, "", Run::Sync, kFrontEnd, ""},
      {"read_dropped_file",
       {req("path", A::Text)},
       R::Record, "DroppedFile", Run::Sync, kFrontEnd, ""},
      {"download_chatgpt_sandbox_file",
       {req("threadId", A::Text), req("remoteThreadId", A::Text), req("sandboxPath", A::Text),
       opt("providerMessageId", A::Text)},
       R::Text, "", Run::Task, kFrontEnd, "SandboxDownloadStore"},
      {"store_sandbox_download_result",
       {req("token", A::Text), req("result", A::JsonValue)},
       R::Nothing, "", Run::Sync, kPageScripts, "SandboxDownloadStore"},
  };
  // clang-format on
}

// Commands whose bodies never reach the local store, and those that only read it.
constexpr const char* kStoreFree[] = {"quit_app", "debug_log", "get_preference", "save_preference",
                                      "open_external", "copy_to_clipboard", "start_root_dragging",
                                      "open_service_window", "reveal_service_window"};
constexpr const char* kStoreReads[] = {
    "list_cached_threads", "get_thread_chain", "get_chain_original_conversation",
    "list_turns_for_thread", "list_turn_page_for_thread", "find_turns_in_thread",
    "get_committed_turn_count", "search_threads", "list_sync_audits", "list_failed_turn_ids",
    "get_workspace_id", "get_workspace_name", "list_memories", "list_collection_memories",
    "list_memory_collections", "list_memory_suggestion_dismissals", "get_summary",
    "get_summarizer_thread_id"};

std::vector<CommandSpec> build_marked_table() {
  std::vector<CommandSpec> table = build_table();
  auto mark = [&](const char* name, StoreAccess access) {
    for (auto& c : table) {
      if (c.name == name) c.store_access = access;
    }
  };
  for (const char* name : kStoreFree) mark(name, StoreAccess::None);
  for (const char* name : kStoreReads) mark(name, StoreAccess::Reads);
  return table;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_marked_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  static const std::unordered_map<std::string_view, const CommandSpec*> by_name = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace orv
