#pragma once
// The local threads: create, list, rename, flag, delete, and the provider conversations a
// thread has had. Each call opens its own connection and answers a record or an error text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_answer.hpp"
#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace orv {

// "thread_" and the lower-case hex SHA-1 of "service:remote id", both as passed: one provider
// conversation always maps to one local thread.
std::string remote_thread_local_id(std::string_view service, std::string_view remote_thread_id);

// Whether a thread's remote id names a conversation the provider keeps: not blank, and not the
// "local-" placeholder a thread carries until its first send is accepted.
bool is_provider_conversation(std::string_view remote_thread_id);

Result<ThreadRecord> create_local_thread(const std::filesystem::path& db_path, const std::string& service,
                                         const std::optional<std::string>& title,
                                         const std::optional<std::string>& project_name);
Result<ThreadRecord> rename_thread(const std::filesystem::path& db_path, const std::string& thread_id, const std::string& title);
Status set_thread_hidden(const std::filesystem::path& db_path, const std::string& thread_id, bool hidden);
Status set_thread_deleted(const std::filesystem::path& db_path, const std::string& thread_id, bool deleted);
// Every thread, hidden and deleted ones included, newest first (then id descending).
Result<std::vector<ThreadRecord>> list_cached_threads(const ReadStore& store);
// The same list as the command answers it: its JSON text written straight from the rows (see
// json_text_answer), byte for byte the text of result_form(list_cached_threads()).
Result<Json> list_cached_threads_answer(const ReadStore& store);
// The same text written into `out` piece by piece as the rows are read, through one small
// buffer; when a row stops it (the error list_cached_threads_answer answers), the stream's end
// says so and the error is the answer.
Status write_cached_threads_text(const ReadStore& store, AnswerTextStream& out);
// The thread with its turns, memories, chain and summaries, in one transaction.
Status delete_thread_local_copy(const std::filesystem::path& db_path, const std::string& thread_id);
Result<ThreadRecord> upsert_cached_thread_metadata(const std::filesystem::path& db_path, const std::string& service,
                                                   const std::string& remote_thread_id,
                                                   const std::string& title);
Result<std::vector<std::string>> get_thread_chain(const ReadStore& store, const std::string& thread_id);
Result<std::optional<std::string>> get_chain_original_conversation(const ReadStore& store, const std::string& thread_id);

}  // namespace orv
