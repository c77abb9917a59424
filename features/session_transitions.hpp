#pragma once
// Summaries of a thread and its summarizer link, and the native side of a session transition:
// the departing provider conversation goes into the thread's chain and the thread is left on a
// placeholder, so the next send opens a fresh conversation; meanwhile a flag in the ChatGPT
// page keeps its own automatic import quiet.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/app.hpp"
#include "core/local_store.hpp"
#include "core/result.hpp"
#include "features/ms_clock.hpp"

namespace orv {

Result<std::optional<std::string>> get_summary(const ReadStore& store,
                                               const std::string& thread_id,
                                               const std::string& summary_type);
// One row per thread and type: a later upsert replaces the row (which gets a new id).
Status upsert_summary(const std::filesystem::path& db_path, const std::string& thread_id,
                      const std::string& summary_type, const std::string& content,
                      std::int64_t covers_up_to_turn, const MsClock& clock = system_ms_clock());
Result<std::optional<std::string>> get_summarizer_thread_id(const ReadStore& store,
                                                            const std::string& thread_id);
Status set_summarizer_thread_id(const std::filesystem::path& db_path,
                                const std::string& thread_id, const std::string& summarizer_id);

// "local-chatgpt-<ms>", for threads of either service.
std::string session_placeholder(std::int64_t ms);

// In one transaction: records the thread's current provider conversation at the end of its
// chain (not a placeholder, not one already chained) and gives the thread a placeholder with
// origin_kind 'local' and user_titled 1. Answers the placeholder. When a placeholder of that
// millisecond is taken, "-2", "-3", ... follows it. A clock before the epoch reads as 0.
Result<std::string> reset_thread_for_new_session(const std::filesystem::path& db_path,
                                                 const std::string& thread_id,
                                                 const MsClock& clock = system_ms_clock());

// "window.__orvanelSessionTransitionActive = true;" (or false).
std::string session_transition_flag_script(bool active);

// Hands the flag script to the ChatGPT web view (never creating it) and answers at once.
Status set_session_transition_active(App& app, bool active);

}  // namespace orv
