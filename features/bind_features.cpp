/*
 * Fills the command table with one body per command name. A body reads its arguments by key, calls
 * a feature function and turns the outcome into a JSON result or an error. Bodies that take a
 * ReadStore only read through it, while those that take the App get the database path or the
 * running application. The file and sandbox bodies keep references to the features and windows
 * state, so both must outlive the table.
 */
#include "features/bind_features.hpp"

#include "commands/providers.hpp"
#include "features/downloads.hpp"
#include "features/memories.hpp"
#include "features/project_scripts.hpp"
#include "features/sandbox_download.hpp"
#include "features/session_transitions.hpp"
#include "features/workspace_fields.hpp"

namespace orv {

namespace {

// An absent text is a success here: only a failed read travels on as an error, while the empty
// optional goes to optional_json to become the reply.
Result<Json> as_optional_text(Result<std::optional<std::string>> r) {
  if (!r) return std::move(r).take_error();
  return optional_json(*r);
}

// A writer of a thread's workspace fields, held to the caller's service.
template <class Write>
Result<Json> scoped(const CallOrigin& from, Write write) {
  // The scope is settled before the write is called, so a caller whose scope cannot be determined
  // changes nothing. The write runs before this returns, which is why the callers' lambdas can
  // capture their arguments by reference.
  auto scope = caller_service_scope(from);
  if (!scope) return std::move(scope).take_error();
  return as_null(write(*scope));
}

// The memories.
void bind_memory_bodies(BodyTable& t) {
  // The label and sourceMs are read with the opt_ readers and may be missing; the other arguments
  // are read as required text.
  t["add_memory"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(add_memory(app.database_path, a.text("threadId"), a.text("category"),
                                     a.opt_text("label"), a.text("content"),
                                     a.opt_integer("sourceMs")));
  };
  t["update_memory"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(update_memory(app.database_path, a.text("memoryId"), a.text("category"),
                                 a.opt_text("label"), a.text("content"),
                                 a.opt_integer("sourceMs")));
  };
  t["delete_memory"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(delete_memory(app.database_path, a.text("memoryId")));
  };
  t["list_memories"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_result_form(list_memories(store, a.text("threadId")));
  };
  // The return type is spelled out because the two returns differ in type, an error and a Json,
  // and a lambda cannot deduce one type from both. The other bodies with an early error return
  // need it for the same reason.
  t["save_thread_memories_as_collection"] = [](App& app, const CallOrigin&,
                                                const Args& a) -> Result<Json> {
    auto n = save_thread_memories_as_collection(app.database_path, a.text("threadId"),
                                                a.text("name"));
    if (!n) return std::move(n).take_error();
    return Json(*n);
  };
  t["list_collection_memories"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_result_form(list_collection_memories(store, a.text("name")));
  };
  t["list_memory_collections"] = [](const ReadStore& store, const CallOrigin&, const Args&) {
    return as_result_form(list_memory_collections(store));
  };
  // A dismissal is identified by the thread and a content hash that the caller supplies; nothing
  // is hashed here. The listing below hands hashes back by thread, so a caller has to compute them
  // the same way each time to recognise a suggestion it has dismissed.
  t["dismiss_memory_suggestion"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(
        dismiss_memory_suggestion(app.database_path, a.text("threadId"), a.text("contentHash")));
  };
  t["list_memory_suggestion_dismissals"] = [](const ReadStore& store, const CallOrigin&,
                                               const Args& a) -> Result<Json> {
    auto hashes = list_memory_suggestion_dismissals(store, a.text("threadId"));
    if (!hashes) return std::move(hashes).take_error();
    return Json(*hashes);
  };
}

// The workspace fields.
void bind_workspace_field_bodies(BodyTable& t) {
  t["get_workspace_id"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_optional_text(get_workspace_id(store, a.text("threadId")));
  };
  t["get_workspace_name"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_optional_text(get_workspace_name(store, a.text("threadId")));
  };
  // The four writers of this group go through scoped and pass its value on as "only", the service
  // the caller is held to. A new writer here has to do the same, or its write would not be tied to
  // the caller's service. The two reads above take no scope.
  t["set_workspace_id"] = [](App& app, const CallOrigin& from, const Args& a) {
    return scoped(from, [&](const std::optional<std::string>& only) {
      return set_workspace_id(app.database_path, a.text("threadId"), a.text("workspaceId"), only);
    });
  };
  t["set_workspace_name"] = [](App& app, const CallOrigin& from, const Args& a) {
    return scoped(from, [&](const std::optional<std::string>& only) {
      return set_workspace_name(app.database_path, a.text("threadId"), a.text("workspaceName"),
                                only);
    });
  };
  t["set_workspace_origin"] = [](App& app, const CallOrigin& from, const Args& a) {
    return scoped(from, [&](const std::optional<std::string>& only) {
      return set_workspace_origin(app.database_path, a.text("threadId"), a.text("origin"), only);
    });
  };
  // Takes the whole App where the setters above take just the database path. "success" is a
  // required boolean, so a failed assignment is reported through this command too, and nativeTitle
  // may be left out.
  t["workspace_assignment_done"] = [](App& app, const CallOrigin& from, const Args& a) {
    return scoped(from, [&](const std::optional<std::string>& only) {
      return workspace_assignment_done(app, a.text("threadId"), a.text("workspaceId"),
                                       a.boolean("success"), a.opt_text("nativeTitle"), only);
    });
  };
}

// The provider project scripts.
void bind_project_script_bodies(BodyTable& t) {
  // The conversation id is checked against the ChatGPT service first, and a refusal returns before
  // any script is started. The id checked is the same argument that is passed on, so the two reads
  // of "conversationId" must stay in step.
  t["run_workspace_assignment"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    if (auto own = require_provider_conversation(kChatgptService, a.text("conversationId")); !own) {
      return std::move(own).take_error();
    }
    return as_null(run_workspace_assignment(app, a.text("workspaceName"), a.text("conversationId"),
                                            a.text("threadId"), a.opt_text("adoptProjectName")));
  };
  t["assign_conversation_to_project"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    if (auto own = require_provider_conversation(kChatgptService, a.text("conversationId")); !own) {
      return std::move(own).take_error();
    }
    // These are all texts, so the compiler would not notice two of them swapped: the order is
    // conversation, project, thread, unlike run_workspace_assignment, where the name comes first.
    return as_null(assign_conversation_to_project(app, a.text("conversationId"), a.text("gizmoId"),
                                                  a.text("threadId")));
  };
  // Names a workspace and a thread but no conversation, so there is no conversation id to check
  // beforehand.
  t["run_workspace_rename"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(run_workspace_rename(app, a.text("workspaceId"), a.text("workspaceName"),
                                        a.text("threadId")));
  };
  t["run_rename_conversation"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    if (auto own = require_provider_conversation(kChatgptService, a.text("conversationId")); !own) {
      return std::move(own).take_error();
    }
    return as_null(run_rename_conversation(app, a.text("conversationId"), a.text("newTitle")));
  };
  t["list_native_projects"] = [](App& app, const CallOrigin&, const Args&) {
    return as_null(list_native_projects(app));
  };
  // The conversation id arrives under "remoteThreadId" here and under "conversationId" in
  // run_claude_session_assignment; both are checked against the Claude service, not ChatGPT.
  t["rename_claude_conversation"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    if (auto own = require_provider_conversation(kClaudeService, a.text("remoteThreadId")); !own) {
      return std::move(own).take_error();
    }
    return as_null(rename_claude_conversation(app, a.text("remoteThreadId"), a.text("newTitle")));
  };
  t["run_claude_session_assignment"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    if (auto own = require_provider_conversation(kClaudeService, a.text("conversationId")); !own) {
      return std::move(own).take_error();
    }
    return as_null(run_claude_session_assignment(app, a.text("workspaceName"),
                                                 a.text("conversationId"), a.text("threadId"),
                                                 a.opt_text("existingProjectUuid")));
  };
}

// The summaries and session transitions.
void bind_summary_bodies(BodyTable& t) {
  // A summary is addressed by thread and type together, the same pair upsert_summary writes under,
  // so both commands must be given the same type text to meet.
  t["get_summary"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_optional_text(get_summary(store, a.text("threadId"), a.text("summaryType")));
  };
  t["upsert_summary"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(upsert_summary(app.database_path, a.text("threadId"), a.text("summaryType"),
                                  a.text("content"), a.integer("coversUpToTurn")));
  };
  t["get_summarizer_thread_id"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_optional_text(get_summarizer_thread_id(store, a.text("threadId")));
  };
  t["set_summarizer_thread_id"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(
        set_summarizer_thread_id(app.database_path, a.text("threadId"), a.text("summarizerId")));
  };
  // The reply is the placeholder that the reset produced, so the caller learns it from this answer
  // without a second read.
  t["reset_thread_for_new_session"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    auto placeholder = reset_thread_for_new_session(app.database_path, a.text("threadId"));
    if (!placeholder) return std::move(placeholder).take_error();
    return Json(*placeholder);
  };
  // No thread id goes along: the flag is set on the application as a whole, not on one
  // conversation.
  t["set_session_transition_active"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(set_session_transition_active(app, a.boolean("active")));
  };
}

// The Downloads folder and dropped files.
void bind_file_bodies(BodyTable& t, FeaturesState& features, WindowsState& windows) {
  // The features state is captured because the choice of a name also avoids paths reserved by
  // running downloads. The reply is the path really used, which can differ from the name asked
  // for: with "report.txt" already taken, the file becomes "report-1.txt". Callers should show the
  // reply, not their own filename.
  t["save_artifact_file"] = [&features](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    auto path = save_artifact_file(app, features, a.text("filename"), a.text("contents"));
    if (!path) return std::move(path).take_error();
    return Json(*path);
  };
  // The path must match, character for character, one the windows recorded as dropped; another
  // spelling of the same file is refused. The function already answers a Json result, so it is
  // returned unconverted.
  t["read_dropped_file"] = [&windows](App&, const CallOrigin&, const Args& a) {
    return read_dropped_file(windows.dropped_paths, a.text("path"));
  };
}

// The ChatGPT sandbox files.
void bind_sandbox_bodies(BodyTable& t, FeaturesState& features) {
  // Must share its features state with the download event handler, which looks up waiting sandbox
  // requests there by address when the ChatGPT window starts a download. A separate copy would
  // leave that download unmatched.
  t["download_chatgpt_sandbox_file"] = [&features](App& app, const CallOrigin&,
                                           const Args& a) -> Result<Json> {
    SandboxDownloadRequest request{a.text("threadId"), a.text("remoteThreadId"),
                                   a.text("sandboxPath"), a.opt_text("providerMessageId")};
    auto saved = download_chatgpt_sandbox_file(app, features, request, sandbox_download_hooks(app.platform, app.hosts));
    if (!saved) return std::move(saved).take_error();
    return Json(*saved);
  };
  // The token says which request is being answered and the caller's origin goes with it. The
  // result is handed on as raw JSON, so its shape is not checked at this point.
  t["store_sandbox_download_result"] = [&features](App&, const CallOrigin& from, const Args& a) {
    return as_null(store_sandbox_download_result(features, from, a.text("token"), a.json("result")));
  };
}

}  // namespace

// The groups can be bound in any order because their command names are all distinct. A name used
// twice would raise no error: the later assignment would replace the earlier body.
void bind_features(BodyTable& t, FeaturesState& features, WindowsState& windows) {
  bind_memory_bodies(t);
  bind_workspace_field_bodies(t);
  bind_project_script_bodies(t);
  bind_summary_bodies(t);
  bind_file_bodies(t, features, windows);
  bind_sandbox_bodies(t, features);
}

}  // namespace orv
