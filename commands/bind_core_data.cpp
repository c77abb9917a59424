#include "commands/bind_core_data.hpp"

#include <functional>
#include <string>
#include <utility>

#include "commands/dispatcher.hpp"
#include "commands/newest_calls.hpp"
#include "core/search.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"

namespace orv {

namespace {

std::function<void(const std::string&)> g_before_search;

// A NewestTask: the window's newer search drops this one, which then answers kSearchStopped and
// never its rows. It runs on the task's own thread at the window's priority: the user's own
// request, which only background upkeeps go below.
Result<Json> search_threads_for_window(const ReadStore& store, const std::string& query, const std::string& service) {
  // Asked first on the search's own thread, before it opens the store.
  SearchControl control{[&query, first = true]() mutable {
    if (std::exchange(first, false) && g_before_search) g_before_search(query);
    return newer_call_came();
  }};
  auto found = search_threads(store, query, service, nullptr, kSearchScanBudget, &control);
  if (newer_call_came()) return fail(kSearchStopped);
  return as_result_form(std::move(found));
}

}  // namespace

void set_before_search_for_tests(std::function<void(const std::string& query)> hook) {
  g_before_search = std::move(hook);
}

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
  t["list_cached_threads"] = [](const ReadStore& store, const CallOrigin&, const Args&) -> Result<Json> {
    // Tens of thousands of records go out as they are read where the caller takes text.
    if (AnswerTextStream* stream = current_answer_stream()) {
      if (auto sent = write_cached_threads_text(store, *stream); !sent) return std::move(sent).take_error();
      return json_text_sent_answer();
    }
    return list_cached_threads_answer(store);
  };
  t["delete_thread_local_copy"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_null(delete_thread_local_copy(app.database_path, a.text("threadId")));
  };
  t["upsert_cached_thread_metadata"] = [](App& app, const CallOrigin&, const Args& a) {
    return as_result_form(upsert_cached_thread_metadata(app.database_path, a.text("service"), a.text("remoteThreadId"),
                                                        a.text("title")));
  };
  t["get_thread_chain"] = [](const ReadStore& store, const CallOrigin&, const Args& a) -> Result<Json> {
    auto ids = get_thread_chain(store, a.text("threadId"));
    if (!ids) return std::move(ids).take_error();
    return Json(*ids);
  };
  t["get_chain_original_conversation"] = [](const ReadStore& store, const CallOrigin&, const Args& a) -> Result<Json> {
    auto id = get_chain_original_conversation(store, a.text("threadId"));
    if (!id) return std::move(id).take_error();
    return optional_json(*id);
  };
  t["list_turns_for_thread"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_result_form(list_turns_for_thread(store, a.text("threadId")));
  };
  t["list_turn_page_for_thread"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    TurnPagePlace place{a.opt_text("beforeTurnId"), a.opt_text("afterTurnId"), a.opt_integer("start")};
    return as_result_form(list_turn_page_for_thread(store, a.text("threadId"), a.integer("limit"), place));
  };
  // Beside the window: a whole turn may be megabytes.
  t["get_turn"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_result_form(get_turn(store, a.text("turnId")));
  };
  // Runs beside the window; a find typed on drops the one before it.
  t["find_turns_in_thread"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    auto found = find_turns_in_thread(store, a.text("threadId"), a.text("query"), [] { return newer_call_came(); });
    if (!found) return Result<Json>(std::move(found).take_error());
    return Result<Json>(answer_form(*found));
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
  t["get_committed_turn_count"] = [](const ReadStore& store, const CallOrigin&, const Args& a) -> Result<Json> {
    auto n = get_committed_turn_count(store, a.text("threadId"));
    if (!n) return std::move(n).take_error();
    return Json(*n);
  };
  // A task: a search never holds the window, and the window's newer search stops it.
  t["search_threads"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return search_threads_for_window(store, a.text("query"), a.text("service"));
  };
  t["list_sync_audits"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_result_form(list_sync_audits(store, a.text("threadId")));
  };
}

}  // namespace orv
