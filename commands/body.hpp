#pragma once
// How a command body is written. The dispatcher reads and checks the declared arguments
// (kinds, required keys, records) before the body runs, so accessors never fail for a key the
// command declares with that kind; asking for an undeclared key or the wrong kind is a
// programming error and throws std::logic_error (caught and answered as an error text).
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "commands/app.hpp"
#include "core/json.hpp"
#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace orv {

class Args {
 public:
  // Set by the argument reader: the value of a present argument, converted to its kind
  // (std::string, bool, std::int64_t, Json, std::vector<std::string>, a record or a vector of
  // records). Absent optional arguments are simply not set.
  void set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  bool has(const std::string& key) const { return values_.count(key) != 0; }

  const std::string& text(const std::string& key) const { return get<std::string>(key); }
  std::optional<std::string> opt_text(const std::string& key) const { return opt<std::string>(key); }
  bool boolean(const std::string& key) const { return get<bool>(key); }
  std::optional<bool> opt_boolean(const std::string& key) const { return opt<bool>(key); }
  std::int64_t integer(const std::string& key) const { return get<std::int64_t>(key); }
  std::optional<std::int64_t> opt_integer(const std::string& key) const {
    return opt<std::int64_t>(key);
  }
  // A JSON value argument; an absent optional one reads as null.
  Json json(const std::string& key) const { return has(key) ? get<Json>(key) : Json(nullptr); }
  const std::vector<std::string>& texts(const std::string& key) const {
    return get<std::vector<std::string>>(key);
  }
  std::optional<std::vector<std::string>> opt_texts(const std::string& key) const {
    return opt<std::vector<std::string>>(key);
  }
  template <class R>
  const R& record(const std::string& key) const { return get<R>(key); }
  template <class R>
  const std::vector<R>& records(const std::string& key) const { return get<std::vector<R>>(key); }
  template <class R>
  std::optional<std::vector<R>> opt_records(const std::string& key) const {
    return opt<std::vector<R>>(key);
  }

 private:
  template <class T>
  const T& get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw std::logic_error("argument " + key + " was not read");
    const T* v = std::any_cast<T>(&it->second);
    if (!v) throw std::logic_error("argument " + key + " read as another kind");
    return *v;
  }
  template <class T>
  std::optional<T> opt(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return get<T>(key);
  }
  std::map<std::string, std::any> values_;
};

// The body of one command: its arguments read, the app, and who called. Answers the JSON
// result (null for "nothing") or an error text.
using Body = std::function<Result<Json>(App& app, const CallOrigin& from, const Args& args)>;

// The body of a command the table marks as only reading the store: it is handed the store as a
// reader, never the app, so nothing it reaches can write (local_store.hpp: ReadStore).
using ReadBody = std::function<Result<Json>(const ReadStore& store, const CallOrigin& from, const Args& args)>;

// What is left of a task command once its first step has run: it runs on the task's thread.
using TaskRest = std::function<Result<Json>()>;

// The body of a task command whose first step runs in the dispatch itself, on the dispatching
// (main) thread and so in the order the calls came: what it does to the store and to pages is
// done before any later call runs, while what it then waits for (a page's word) holds up no one.
struct StartBody {
  std::function<Result<TaskRest>(App& app, const CallOrigin& from, const Args& args)> start;
};

// A command's body, of any kind; bound as `t["name"] = lambda`, the lambda's first
// parameter choosing which, or as `t["name"] = StartBody{lambda}`.
class CommandBody {
 public:
  CommandBody() = default;
  CommandBody(StartBody b) : start_body_(std::move(b.start)) {}  // NOLINT: a body binds as itself
  template <class F>
    requires std::is_invocable_r_v<Result<Json>, F&, App&, const CallOrigin&, const Args&>
  CommandBody(F f) : app_body_(std::move(f)) {}  // NOLINT: a body binds as itself
  template <class F>
    requires std::is_invocable_r_v<Result<Json>, F&, const ReadStore&, const CallOrigin&, const Args&>
  CommandBody(F f) : read_body_(std::move(f)) {}  // NOLINT

  explicit operator bool() const { return app_body_ || read_body_ || start_body_; }
  bool only_reads() const { return static_cast<bool>(read_body_); }
  bool starts_in_dispatch() const { return static_cast<bool>(start_body_); }
  // A StartBody's first step (the dispatcher runs the rest on a task thread).
  Result<TaskRest> start(App& app, const CallOrigin& from, const Args& args) const {
    return start_body_(app, from, args);
  }
  // A reading body reads the store the dispatcher names: the app's, or before its check has
  // passed the file start-up is checking. A StartBody runs both its steps here.
  Result<Json> run(App& app, const ReadStore& store, const CallOrigin& from, const Args& args) const {
    if (start_body_) {
      auto rest = start_body_(app, from, args);
      if (!rest) return std::move(rest).take_error();
      return (*rest)();
    }
    return read_body_ ? read_body_(store, from, args) : app_body_(app, from, args);
  }
  // Run on the app's store, as a caller of the body itself does.
  Result<Json> operator()(App& app, const CallOrigin& from, const Args& args) const {
    return run(app, ReadStore(app.database_path), from, args);
  }

 private:
  Body app_body_;
  ReadBody read_body_;
  std::function<Result<TaskRest>(App&, const CallOrigin&, const Args&)> start_body_;
};

// A body's answer from a rule's: the result form of what it returned, or null for a rule that
// only succeeds or fails; an error text passes through.
template <class T>
Result<Json> as_result_form(Result<T> r) {
  if (!r) return std::move(r).take_error();
  return result_form(*r);
}

inline Result<Json> as_null(Status s) {
  if (!s) return std::move(s).take_error();
  return Json(nullptr);
}

// Bodies by command name. Each area of the program adds its own with its bind_* function
// (declared in the area's bind_*.hpp); a command whose body is not bound is not dispatched.
using BodyTable = std::map<std::string, CommandBody>;

}  // namespace orv
