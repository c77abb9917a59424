#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "commands/table.hpp"

namespace orv {
namespace {

// Every command as pages know it: name|key:Kind (? = optional) ...|runs|callers
// (F front end, P page scripts, - none).
const char* kExpected[] = {
    "quit_app||sync|F",
    "debug_log|message:Text|sync|FP",
    "create_local_thread|service:Text title:Text? projectName:Text?|sync|F",
    "rename_thread|threadId:Text title:Text|sync|F",
    "set_thread_hidden|threadId:Text hidden:Boolean|sync|F",
    "set_thread_deleted|threadId:Text deleted:Boolean|sync|-",
    "list_cached_threads||sync|F",
    "delete_thread_local_copy|threadId:Text|sync|-",
    "upsert_cached_thread_metadata|service:Text remoteThreadId:Text title:Text|sync|-",
    "get_thread_chain|threadId:Text|sync|-",
    "get_chain_original_conversation|threadId:Text|sync|F",
    "list_turns_for_thread|threadId:Text|sync|F",
    "list_turn_page_for_thread|threadId:Text limit:Integer beforeTurnId:Text? afterTurnId:Text? start:Integer?|sync|F",
    "find_turns_in_thread|threadId:Text query:Text|sync|F",
    "append_local_turn|threadId:Text role:Text plainText:Text attachments:AttachmentList? attemptId:Text? syncState:Text?|sync|-",
    "update_turn_text|turnId:Text text:Text|sync|F",
    "get_committed_turn_count|threadId:Text|sync|F",
    "search_threads|query:Text service:Text|sync|F",
    "list_sync_audits|threadId:Text|sync|-",
    "get_preference|key:Text|task|F",
    "save_preference|key:Text value:Text|task|F",
    "open_external|url:Text|task|F",
    "copy_to_clipboard|text:Text|sync|F",
    "start_root_dragging||sync|-",
    "open_service_window|service:Text|sync|F",
    "reveal_service_window|service:Text|sync|F",
    "hide_service_window|service:Text|sync|-",
    "switch_tab|service:Text|sync|-",
    "set_webviews_visible|visible:Boolean|sync|-",
    "sign_out_provider|service:Text|sync|F",
    "open_claude_conversation|remoteThreadId:Text|sync|F",
    "reinject_thread_hide_css|service:Text|sync|-",
    "navigate_provider_to_new_chat||sync|-",
    "report_provider_auth_surface|service:Text visible:Boolean|sync|P",
    "inject_into_service_webview|service:Text script:Text|task|-",
    "append_provider_user_turn|input:UserTurn|sync|F",
    "send_message_via_provider|threadId:Text service:Text message:Text attachments:AttachmentList? attemptId:Text? localUserTurnId:Text?|sync|FP",
    "take_bridge_attachments|attemptId:Text|sync|P",
    "provider_bridge_status|threadId:Text service:Text attemptId:Text? status:Text message:Text?|sync|P",
    "provider_bridge_failed|threadId:Text service:Text attemptId:Text? message:Text|sync|P",
    "stream_provider_bridge_turn|threadId:Text service:Text attemptId:Text assistantText:Text assistantRenderedHtml:Text? imageUrls:TextList? isFinal:Boolean?|sync|P",
    "finish_provider_bridge_turn|threadId:Text service:Text attemptId:Text? assistantText:Text assistantRenderedHtml:Text? captureDiagnostics:JsonValue? imageUrls:TextList? remoteUrl:Text? remoteThreadId:Text? sourceNodeId:Text?|sync|P",
    "stop_provider_generation|service:Text attemptId:Text?|task|F",
    "edit_message_via_provider|threadId:Text service:Text? remoteThreadId:Text messageNodeId:Text? oldText:Text newText:Text|sync|F",
    "report_edit_status|threadId:Text ok:Boolean message:Text|sync|P",
    "report_edit_regenerated|threadId:Text|sync|P",
    "accept_provider_branch|threadId:Text|sync|F",
    "list_failed_turn_ids|threadId:Text|sync|F",
    "validate_retry_turn|threadId:Text turnId:Text|sync|F",
    "supersede_retry_turn|originalTurnId:Text replacementTurnId:Text|sync|F",
    "refresh_provider_threads|service:Text|sync|F",
    "finish_provider_thread_index|service:Text threads:ThreadList|sync|P",
    "provider_index_failed|service:Text message:Text|sync|P",
    "import_provider_thread|service:Text remoteThreadId:Text forceReload:Boolean?|sync|FP",
    "finish_provider_thread_import|service:Text remoteThreadId:Text title:Text turns:ImportTurnList silent:Boolean? forceReload:Boolean? debugInfo:JsonValue?|task|P",
    "provider_import_failed|service:Text remoteThreadId:Text message:Text|sync|P",
    "check_chatgpt_conversation_exists|conversationId:Text|task|-",
    "store_conversation_check_result|token:Text exists:Boolean|sync|P",
    "get_workspace_id|threadId:Text|sync|F",
    "set_workspace_id|threadId:Text workspaceId:Text|sync|P",
    "get_workspace_name|threadId:Text|sync|-",
    "set_workspace_name|threadId:Text workspaceName:Text|sync|P",
    "set_workspace_origin|threadId:Text origin:Text|sync|P",
    "list_native_projects||sync|-",
    "run_workspace_rename|workspaceId:Text workspaceName:Text threadId:Text|sync|F",
    "run_rename_conversation|conversationId:Text newTitle:Text|sync|F",
    "run_workspace_assignment|workspaceName:Text conversationId:Text threadId:Text adoptProjectName:Text?|sync|F",
    "assign_conversation_to_project|conversationId:Text gizmoId:Text threadId:Text|sync|F",
    "rename_claude_conversation|remoteThreadId:Text newTitle:Text|sync|F",
    "run_claude_session_assignment|workspaceName:Text conversationId:Text threadId:Text existingProjectUuid:Text?|sync|F",
    "workspace_assignment_done|threadId:Text workspaceId:Text success:Boolean nativeTitle:Text?|sync|P",
    "add_memory|threadId:Text category:Text label:Text? content:Text sourceMs:Integer?|sync|F",
    "update_memory|memoryId:Text category:Text label:Text? content:Text sourceMs:Integer?|sync|F",
    "delete_memory|memoryId:Text|sync|F",
    "list_memories|threadId:Text|sync|F",
    "list_collection_memories|name:Text|sync|F",
    "list_memory_collections||sync|F",
    "save_thread_memories_as_collection|threadId:Text name:Text|sync|F",
    "dismiss_memory_suggestion|threadId:Text contentHash:Text|sync|F",
    "list_memory_suggestion_dismissals|threadId:Text|sync|F",
    "get_summary|threadId:Text summaryType:Text|sync|-",
    "upsert_summary|threadId:Text summaryType:Text content:Text coversUpToTurn:Integer|sync|-",
    "get_summarizer_thread_id|threadId:Text|sync|-",
    "set_summarizer_thread_id|threadId:Text summarizerId:Text|sync|-",
    "reset_thread_for_new_session|threadId:Text|sync|F",
    "set_session_transition_active|active:Boolean|sync|F",
    "attach_provider_artifacts|service:Text remoteThreadId:Text artifacts:ArtifactList|sync|P",
    "save_artifact_file|filename:Text contents:Text|sync|F",
    "read_dropped_file|path:Text|sync|F",
    "download_chatgpt_sandbox_file|threadId:Text remoteThreadId:Text sandboxPath:Text providerMessageId:Text?|task|F",
    "store_sandbox_download_result|token:Text result:JsonValue|sync|P",
};

std::string kind_word(ArgKind k) {
  switch (k) {
    case ArgKind::Text: return "Text";
    case ArgKind::Boolean: return "Boolean";
    case ArgKind::Integer: return "Integer";
    case ArgKind::JsonValue: return "JsonValue";
    case ArgKind::TextList: return "TextList";
    case ArgKind::UserTurn: return "UserTurn";
    case ArgKind::AttachmentList: return "AttachmentList";
    case ArgKind::ImportTurnList: return "ImportTurnList";
    case ArgKind::ThreadList: return "ThreadList";
    case ArgKind::ArtifactList: return "ArtifactList";
  }
  return "?";
}

std::string describe(const CommandSpec& c) {
  std::ostringstream out;
  out << c.name << "|";
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (i) out << " ";
    out << c.args[i].key << ":" << kind_word(c.args[i].kind) << (c.args[i].required ? "" : "?");
  }
  out << "|" << (c.runs == RunMode::Task ? "task" : "sync") << "|";
  std::string callers;
  if (c.callers & kFrontEnd) callers += "F";
  if (c.callers & kPageScripts) callers += "P";
  out << (callers.empty() ? "-" : callers);
  return out.str();
}

TEST(CommandTable, MatchesTheProtocol) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), std::size(kExpected));
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(describe(table[i]), kExpected[i]);

  std::set<std::string> names;
  int sync = 0, tasks = 0, page = 0, front = 0, none = 0;
  std::set<std::string> task_names;
  for (const auto& c : table) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 34u) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
    (c.runs == RunMode::Sync ? sync : tasks)++;
    if (c.runs == RunMode::Task) task_names.insert(c.name);
    if (c.callers & kPageScripts) page++;
    if (c.callers & kFrontEnd) front++;
    if (c.callers == kNoPage) none++;
    std::set<std::string> keys;
    for (const auto& a : c.args) EXPECT_TRUE(keys.insert(a.key).second) << c.name << " " << a.key;
    EXPECT_EQ(c.result_record.empty(),
              c.result != ResultKind::Record && c.result != ResultKind::RecordList)
        << c.name;
  }
  EXPECT_EQ(names.size(), 91u);
  EXPECT_EQ(sync, 83);
  EXPECT_EQ(tasks, 8);
  EXPECT_EQ(page, 22);
  EXPECT_EQ(front, 52);
  EXPECT_EQ(none, 20);
  EXPECT_EQ(task_names,
            (std::set<std::string>{"get_preference", "save_preference", "open_external",
                                   "inject_into_service_webview", "check_chatgpt_conversation_exists",
                                   "download_chatgpt_sandbox_file", "finish_provider_thread_import",
                                   "stop_provider_generation"}));
  EXPECT_EQ(find_command("rename_thread "), nullptr);
  EXPECT_EQ(find_command("Rename_thread"), nullptr);
}

TEST(CommandTable, StoresAndResults) {
  std::set<std::string> with_store;
  for (const auto& c : command_table()) {
    if (!c.store.empty()) with_store.insert(c.name + ":" + c.store);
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
