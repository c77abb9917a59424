#include "commands/bind_core_data.hpp"

#include "core/search.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"

namespace orv {

void bind_core_data(BodyTable& t) {
  t["create_local_thread"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(create_local_thread(app.database_path, a.text("service"), a.opt_text("title"),
                                              a.opt_text("projectName")));
  };
  t["rename_thread"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(rename_thread(app.database_path, a.text("threadId"), a.text("title")));
  };
  t["set_thread_hidden"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(set_thread_hidden(app.database_path, a.text("threadId"), a.boolean("hidden")));
  };
  t["set_thread_deleted"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(set_thread_deleted(app.database_path, a.text("threadId"), a.boolean("deleted")));
  };
  t["list_cached_threads"] = [](App& app, const CallOrigin&, const Args&) {
    return as_result_form(list_cached_threads(app.database_path));
  };
  t["delete_thread_local_copy"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(delete_thread_local_copy(app.database_path, a.text("threadId")));
  };
  t["upsert_cached_thread_metadata"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(upsert_cached_thread_metadata(app.database_path, a.text("service"), a.text("remoteThreadId"),
                                                        a.text("title")));
  };
  t["get_thread_chain"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    auto ids = get_thread_chain(app.database_path, a.text("threadId"));
    if (!ids) return std::move(ids).take_error();
    return Json(*ids);
  };
  t["get_chain_original_conversation"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    auto id = get_chain_original_conversation(app.database_path, a.text("threadId"));
    if (!id) return std::move(id).take_error();
    return optional_json(*id);
  };
  t["list_turns_for_thread"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(list_turns_for_thread(app.database_path, a.text("threadId")));
  };
  t["list_turn_page_for_thread"] = [](App& app, const CallOrigin&, const Args& a) {
    TurnPagePlace place{a.opt_text("beforeTurnId"), a.opt_text("afterTurnId"), a.opt_integer("start")};
    return as_result_form(list_turn_page_for_thread(app.database_path, a.text("threadId"), a.integer("limit"), place));
  };
  t["find_turns_in_thread"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(find_turns_in_thread(app.database_path, a.text("threadId"), a.text("query")));
  };
  t["append_local_turn"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(append_local_turn(app.database_path, 
        a.text("threadId"), a.text("role"), a.text("plainText"),
        a.opt_records<BridgeAttachmentInput>("attachments"), a.opt_text("attemptId"),
        a.opt_text("syncState")));
  };
  t["update_turn_text"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(update_turn_text(app.database_path, a.text("turnId"), a.text("text")));
  };
  t["get_committed_turn_count"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    auto n = get_committed_turn_count(app.database_path, a.text("threadId"));
    if (!n) return std::move(n).take_error();
    return Json(*n);
  };
  t["search_threads"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(search_threads(app.database_path, a.text("query"), a.text("service")));
  };
  t["list_sync_audits"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(list_sync_audits(app.database_path, a.text("threadId")));
  };
}

}  // namespace orv
