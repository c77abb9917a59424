#pragma once
// What a send reads about its thread before it drives the provider page. Both only read, on
// the calling command's connection.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// Both exactly as stored, not trimmed.
struct ThreadRemoteBinding {
  std::string remote_thread_id;
  std::string origin_kind;
};

// A thread without a row is the binding's no-row error (DbError::Kind::NoRows).
DbResult<ThreadRemoteBinding> load_thread_remote_binding(Db& db, const std::string& thread_id);

}  // namespace orv
