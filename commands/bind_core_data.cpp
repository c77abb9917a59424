#include "commands/bind_core_data.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/newest_calls.hpp"
#include "core/search.hpp"
#include "core/thread_priority.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"

namespace orv {

namespace {

// The search each window asked for last. A window has one search box: a newer search stops
// the one before it, which then answers kSearchStopped and never its rows.
struct SearchTurn {
  std::uint64_t arrival = 0;
  std::shared_ptr<std::atomic<bool>> stop;
};
std::mutex g_search_turns_mutex;
std::map<std::string, SearchTurn> g_search_turns;

// The stop flag of this call's search, raised already when a later call of the window came first.
std::shared_ptr<std::atomic<bool>> take_search_turn(const CallOrigin& from) {
  const std::uint64_t arrival = current_call_arrival();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(g_search_turns_mutex);
  SearchTurn& turn = g_search_turns[from.window_label];
  if (turn.stop && turn.arrival > arrival) {
    stop->store(true);
    return stop;
  }
  if (turn.stop) turn.stop->store(true);
  turn = SearchTurn{arrival, stop};
  return stop;
}

void end_search_turn(const CallOrigin& from, const std::shared_ptr<std::atomic<bool>>& stop) {
  std::lock_guard lock(g_search_turns_mutex);
  auto it = g_search_turns.find(from.window_label);
  if (it != g_search_turns.end() && it->second.stop == stop) g_search_turns.erase(it);
}

std::function<void(const std::string&)> g_before_search;

Result<Json> search_threads_for_window(const ReadStore& store, const CallOrigin& from,
                                       const std::string& query, const std::string& service) {
  auto stop = take_search_turn(from);
  SearchControl control{[stop] { return stop->load(); }};
  if (g_before_search) g_before_search(query);
  // On a thread of its own at the lowest priority: while the user types, the window's loop and
  // the page's drawing go first and a search takes what the machine has left.
  std::optional<Result<std::vector<ThreadSearchHit>>> answer;
  std::thread behind([&] {
    lower_this_thread_priority();
    try {
      answer.emplace(search_threads(store, query, service, nullptr, kSearchScanBudget, &control));
    } catch (const std::exception& e) {
      answer.emplace(fail(std::string("search failed: ") + e.what()));
    }
  });
  behind.join();
  auto found = std::move(*answer);
  end_search_turn(from, stop);
  if (stop->load()) return fail(kSearchStopped);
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
    return as_result_form(find_turns_in_thread(store, a.text("threadId"), a.text("query"),
                                               [] { return newer_call_came(); }));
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
  t["search_threads"] = [](const ReadStore& store, const CallOrigin& from, const Args& a) {
    return search_threads_for_window(store, from, a.text("query"), a.text("service"));
  };
  t["list_sync_audits"] = [](const ReadStore& store, const CallOrigin&, const Args& a) {
    return as_result_form(list_sync_audits(store, a.text("threadId")));
  };
}

}  // namespace orv
