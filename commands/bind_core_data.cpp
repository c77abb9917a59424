#include "commands/bind_core_data.hpp"

#include "core/search.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"

namespace orv {

namespace {

template <class T>
Result<Json> as_result_form(Result<T> r) {
  if (!r) return std::move(r).take_error();
  return result_form(*r);
}

Result<Json> as_null(Status s) {
  if (!s) return std::move(s).take_error();
  return Json(nullptr);
}

}  // namespace

void bind_core_data(BodyTable& t) {
  t["create_local_thread"] = [](App&, const CallOrigin&, const Args& a) {
    return as_result_form(create_local_thread(a.text("service"), a.opt_text("title"),
                                              a.opt_text("projectName")));
  };
  t["rename_thread"] = [](App&, const CallOrigin&, const Args& a) {
    return as_result_form(rename_thread(a.text("threadId"), a.text("title")));
  };
  t["set_thread_hidden"] = [](App&, const CallOrigin&, const Args& a) {
    return as_null(set_thread_hidden(a.text("threadId"), a.boolean("hidden")));
  };
  t["set_thread_deleted"] = [](App&, const CallOrigin&, const Args& a) {
    return as_null(set_thread_deleted(a.text("threadId"), a.boolean("deleted")));
  };
  t["list_cached_threads"] = [](App&, const CallOrigin&, const Args&) {
    return as_result_form(list_cached_threads());
  };
  t["delete_thread_local_copy"] = [](App&, const CallOrigin&, const Args& a) {
    return as_null(delete_thread_local_copy(a.text("threadId")));
  };
  t["upsert_cached_thread_metadata"] = [](App&, const CallOrigin&, const Args& a) {
    return as_result_form(upsert_cached_thread_metadata(a.text("service"), a.text("remoteThreadId"),
                                                        a.text("title")));
  };
  t["get_thread_chain"] = [](App&, const CallOrigin&, const Args& a) -> Result<Json> {
    auto ids = get_thread_chain(a.text("threadId"));
    if (!ids) return std::move(ids).take_error();
    return Json(*ids);
  };
  t["get_chain_original_conversation"] = [](App&, const CallOrigin&, const Args& a) -> Result<Json> {
    auto id = get_chain_original_conversation(a.text("threadId"));
    if (!id) return std::move(id).take_error();
    return optional_json(*id);
  };
  t["list_turns_for_thread"] = [](App&, const CallOrigin&, const Args& a) {
    return as_result_form(list_turns_for_thread(a.text("threadId")));
  };
  t["append_local_turn"] = [](App&, const CallOrigin&, const Args& a) {
    return as_result_form(append_local_turn(
        a.text("threadId"), a.text("role"), a.text("plainText"),
        a.opt_records<BridgeAttachmentInput>("attachments"), a.opt_text("attemptId"),
        a.opt_text("syncState")));
  };
  t["update_turn_text"] = [](App&, const CallOrigin&, const Args& a) {
    return as_null(update_turn_text(a.text("turnId"), a.text("text")));
  };
  t["get_committed_turn_count"] = [](App&, const CallOrigin&, const Args& a) -> Result<Json> {
    auto n = get_committed_turn_count(a.text("threadId"));
    if (!n) return std::move(n).take_error();
    return Json(*n);
  };
  t["search_threads"] = [](App&, const CallOrigin&, const Args& a) {
    return as_result_form(search_threads(a.text("query"), a.text("service")));
  };
  t["list_sync_audits"] = [](App&, const CallOrigin&, const Args& a) {
    return as_result_form(list_sync_audits(a.text("threadId")));
  };
}

}  // namespace orv
