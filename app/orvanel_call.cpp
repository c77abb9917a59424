// orvanel-call: the program's command interface from a terminal, on the fake platform.
//
//   orvanel-call --data-dir DIR < calls.jsonl
//
// Runs the real start-up on DIR (store restore, backup and schema; the three windows, here on
// the fake platform), then reads one call per line:
//   {"cmd": "...", "args": {...}, "window": "workspace-shell", "origin": "...", "frame": "top"}
// (window, origin and frame optional: the workspace page's own by default; any frame other than
// "top" is a sub-frame; "wait": true holds the call until every earlier call has been answered,
// as tasks otherwise run concurrently) and passes each through the dispatcher as that caller. It prints one
// JSON line per answer, {"i": line, "ok": value} or {"i": line, "error": "text"}; a task's
// answer when it arrives, whether or not more input follows (it waits for all of them before
// it exits). It holds the data folder's lock as the program does, so it never runs beside the
// program or another orvanel-call on the same store, and it leaves restore notices for the
// workspace page to show. It keeps the search index as the program does (built beside the
// calls when it is missing or incomplete; the tool ends once it is kept). Events emitted and scripts
// evaluated in a window print as {"event": name, "payload": ...} and {"eval": label, "script":
// "..."} where they happen. Links are never opened: the fake platform only records them.
// A long answer's text (the thread list) is kept, as the command writes it, in an unnamed file in
// the data folder until its line is printed, never whole in the tool's memory.
// Standard output carries these lines only; the program's own log lines go to standard error.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_answer.hpp"
#include "app/bodies.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "core/console.hpp"
#include "core/data_folder_lock.hpp"
#include "core/store_file.hpp"
#include "core/json_text.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;

namespace {

constexpr const char* kWorkspaceOrigin = "orvanel://app";

// An answer's text as the command writes it, piece by piece, kept in an unnamed file in the
// data folder (the kernel's pages, not fresh ones of this process: a list of tens of
// thousands of records is never held whole in memory) until its line is written.
class Kept : public AnswerTextStream {
 public:
  explicit Kept(std::string dir) : dir_(std::move(dir)) {}
  ~Kept() override { drop(); }
  void write(const char* text, std::size_t size) override {
    if (!in_memory_ && fd_ < 0) {
      fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      in_memory_ = fd_ < 0;
    }
    if (!in_memory_ && !write_all(fd_, text, size)) to_memory();
    if (in_memory_) memory_.append(text, size);
    size_ += size;
  }
  // A text cut short is dropped: the call's error answers instead.
  void end(bool complete) override {
    if (!complete) drop();
  }

 private:
  friend class Output;
  static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // The file refused a piece (its disk full, say): what it holds is read back, and the rest
  // is kept in memory.
  void to_memory() {
    memory_.resize(size_);
    std::size_t got = 0;
    while (got < size_) {
      ssize_t r = ::pread(fd_, memory_.data() + got, size_ - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    memory_.resize(got);
    size_ = got;
    ::close(std::exchange(fd_, -1));
    in_memory_ = true;
  }
  void drop() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    std::string().swap(memory_);
    size_ = 0;
  }
  std::string dir_;
  int fd_ = -1;
  bool in_memory_ = false;
  std::string memory_;
  std::size_t size_ = 0;
};

class Output {
 public:
  explicit Output(FILE* out) : chunk_(std::make_shared<Chunks>(out)) {}
  void line(const Json& value) {
    std::lock_guard lock(mu_);
    write(value);
    chunk_->write_character('\n');
    chunk_->flush();
  }
  // {"i": line, "ok": text} from a kept text, copied out by the kernel where it can.
  void answer(long line, const Kept& kept) {
    std::lock_guard lock(mu_);
    std::string head = "{\"i\":" + std::to_string(line) + ",\"ok\":";
    chunk_->write_characters(head.data(), head.size());
    if (kept.in_memory_) {
      chunk_->write_characters(kept.memory_.data(), kept.memory_.size());
    } else {
      chunk_->write_file(kept.fd_, kept.size_);
    }
    chunk_->write_characters("}\n", 2);
    chunk_->flush();
  }
  // {"i": line, "ok": value}, written as it is serialised: a list of tens of thousands of
  // records is neither copied into a wrapper nor grown into one long string first.
  void answer(long line, const Json& value) {
    std::lock_guard lock(mu_);
    std::string head = "{\"i\":" + std::to_string(line) + ",\"ok\":";
    chunk_->write_characters(head.data(), head.size());
    if (const auto* text = carried_json_text(value)) {
      chunk_->write_characters(reinterpret_cast<const char*>(text->data()), text->size());
    } else {
      write(value);
    }
    chunk_->write_characters("}\n", 2);
    chunk_->flush();
  }
 private:
  // The text in pieces of a fixed size straight to the file.
  class Chunks : public nlohmann::detail::output_adapter_protocol<char> {
   public:
    explicit Chunks(FILE* out) : out_(out) { buffer_.reserve(kSize); }
    void write_character(char c) override {
      buffer_.push_back(c);
      if (buffer_.size() >= kSize) flush_buffer();
    }
    void write_characters(const char* s, std::size_t length) override {
      if (length >= kSize) {  // a long text goes out as it stands, not through the buffer
        flush_buffer();
        std::fwrite(s, 1, length, out_);
        return;
      }
      buffer_.append(s, length);
      if (buffer_.size() >= kSize) flush_buffer();
    }
    void flush() {
      flush_buffer();
      std::fflush(out_);
    }
    // The first `size` bytes of the file, copied by the kernel where it can.
    void write_file(int fd, std::size_t size) {
      flush();
      off_t at = 0;
      while (static_cast<std::size_t>(at) < size) {
        ssize_t sent = ::sendfile(::fileno(out_), fd, &at, size - static_cast<std::size_t>(at));
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
      }
      std::vector<char> piece(kSize);
      while (static_cast<std::size_t>(at) < size) {  // where the output takes no such copy
        ssize_t r = ::pread(fd, piece.data(), std::min(piece.size(), size - static_cast<std::size_t>(at)), at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        std::fwrite(piece.data(), 1, static_cast<std::size_t>(r), out_);
        at += r;
      }
    }

   private:
    static constexpr std::size_t kSize = 64 * 1024;
    void flush_buffer() {
      std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
      buffer_.clear();
    }
    FILE* out_;
    std::string buffer_;
  };
  void write(const Json& value) {
    nlohmann::detail::serializer<Json> s(chunk_, ' ', Json::error_handler_t::replace);
    s.dump(value, false, false, 0);
  }
  std::mutex mu_;
  std::shared_ptr<Chunks> chunk_;
};

// The fake platform, telling what pages would see as it happens.
class CallPlatform : public FakePlatform {
 public:
  explicit CallPlatform(Output& out) : out_(out) {}
  Status emit(const std::string& label, const std::string& event, const Json& payload) override {
    out_.line(Json{{"event", event}, {"payload", payload}});
    return FakePlatform::emit(label, event, payload);
  }
  Status eval_script(const std::string& label, const std::string& script) override {
    out_.line(Json{{"eval", label}, {"script", script}});
    return FakePlatform::eval_script(label, script);
  }
  void eval_script_for_result(const std::string& label, const std::string& script,
                              EvalCallback done) override {
    out_.line(Json{{"eval", label}, {"script", script}});
    FakePlatform::eval_script_for_result(label, script, std::move(done));
  }

 private:
  Output& out_;
};

struct Pending {
  long line;
  std::shared_ptr<FakePlatform::Answer> answer;
  std::shared_ptr<Kept> kept;  // where the command may write its answer's text
};

// A task's answer: its value as it stands, or its error as a text.
void answer_line(Output& out, const Pending& p) {
  const FakePlatform::Answer& a = *p.answer;
  const long line = p.line;
  if (a.ok) {
    if (json_text_sent(a.value)) {
      out.answer(line, *p.kept);
    } else {
      out.answer(line, a.value);
    }
  } else {
    out.line(Json{{"i", line}, {"error", a.value.is_string() ? a.value : Json(a.value.dump())}});
  }
}

Json error_line(long line, const std::string& text) { return Json{{"i", line}, {"error", text}}; }

// A text field of the call, or the default when it is absent or null.
bool text_field(const Json& call, const char* key, std::string& into, std::string& error) {
  auto it = call.find(key);
  if (it == call.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  into = it->get<std::string>();
  return true;
}

// Standard input read on a thread of its own, so answers are printed while the next line is
// still to come.
class LineSource {
 public:
  LineSource() : reader_([this] { read(); }) {}
  // Only after the end of the input, when the reader has finished.
  ~LineSource() {
    if (reader_.joinable()) reader_.join();
  }
  // The next line, running `idle` about every few milliseconds while none has come; false at
  // the end of the input.
  template <class Idle>
  bool next(std::string& line, Idle idle) {
    std::unique_lock lock(mu_);
    while (lines_.empty() && !ended_) {
      lock.unlock();
      idle();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !lines_.empty() || ended_; });
    }
    if (lines_.empty()) return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

 private:
  void read() {
    std::string text;
    while (std::getline(std::cin, text)) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
      cv_.notify_one();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_one();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

int usage() {
  say_error("usage: orvanel-call --data-dir DIR < calls.jsonl");
  return 2;
}

// The data folder the command line names; none when it names none or says anything else.
std::optional<std::string> data_dir_argument(int argc, char** argv) {
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a.rfind("--data-dir=", 0) == 0) {
      data_dir = a.substr(11);
    } else {
      return std::nullopt;
    }
  }
  if (data_dir.empty()) return std::nullopt;
  return data_dir;
}

// Answers keep standard output to themselves: everything else the program prints goes to
// standard error. Null when that cannot be set up.
FILE* take_answers_output() {
  std::fflush(stdout);
  int answers_fd = ::dup(STDOUT_FILENO);
  FILE* answers = answers_fd >= 0 ? ::fdopen(answers_fd, "w") : nullptr;
  if (!answers || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
  return answers;
}

// One input line as a call.
struct LineCall {
  std::string cmd;
  std::string window = kWorkspaceLabel, origin = kWorkspaceOrigin, frame = "top";
  bool wait = false;
  Json body;
};

// The line's call; none, with the line's error answered, when it is not one.
std::optional<LineCall> read_line_call(Output& out, long line, const std::string& text) {
  Json call = parse_page_json(text);
  if (call.is_discarded()) {
    out.line(error_line(line, "the line is not JSON"));
    return std::nullopt;
  }
  if (!call.is_object()) {
    out.line(error_line(line, "a call is a JSON object"));
    return std::nullopt;
  }
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    out.line(error_line(line, "\"cmd\" is required and must be a string"));
    return std::nullopt;
  }
  LineCall c;
  std::string error;
  if (!text_field(call, "window", c.window, error) || !text_field(call, "origin", c.origin, error) ||
      !text_field(call, "frame", c.frame, error)) {
    out.line(error_line(line, error));
    return std::nullopt;
  }
  c.cmd = cmd->get<std::string>();
  if (auto wait = call.find("wait"); wait != call.end() && *wait == true) c.wait = true;
  auto args = call.find("args");
  c.body = args == call.end() ? Json::object() : *args;
  return c;
}

// Answers each line of standard input as a call, each answer as soon as it is there, and the
// ones still outstanding at the input's end before it returns.
void answer_calls(CallPlatform& platform, Output& out, FolderStates& states, App& app,
                  const std::string& data_dir) {
  std::vector<Pending> pending;
  auto report_answered = [&] {
    platform.drain();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->answer->answered) {
        answer_line(out, *it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  };

  auto wait_for_all = [&] {
    while (!pending.empty()) {
      platform.wait_for(pending.front().answer, 60000);
      if (!pending.front().answer->answered) {
        out.line(error_line(pending.front().line, "no answer within 60 s"));
        pending.erase(pending.begin());
      }
      report_answered();
    }
  };

  {
    // The dispatcher goes first at the end: its task threads finish before the app goes.
    Dispatcher dispatcher(app, all_bodies(states));
    platform.set_call_handler([&](PageCall call) { route_page_call(dispatcher, std::move(call), {}); });

    std::string text;
    long line = 0;
    LineSource input;
    while (input.next(text, report_answered)) {
      ++line;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.find_first_not_of(" \t") == std::string::npos) continue;
      auto call = read_line_call(out, line, text);
      if (!call) continue;
      if (call->wait) wait_for_all();
      auto kept = std::make_shared<Kept>(data_dir);
      auto answer = platform.call(call->window, call->cmd, std::move(call->body), call->frame == "top",
                                  call->origin, kept);
      pending.push_back({line, answer, std::move(kept)});
      report_answered();
    }
    // Outstanding tasks answer before the tool ends.
    wait_for_all();
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto data_dir_named = data_dir_argument(argc, argv);
  if (!data_dir_named) return usage();
  const std::string data_dir = std::move(*data_dir_named);
  FILE* answers = take_answers_output();
  if (!answers) {
    say_error("orvanel-call: cannot set up the output");
    return 1;
  }
  Output out(answers);

  // The program's own rule: one process per data folder.
  if (auto made = create_private_directories(data_dir); !made) {
    say_error("Failed to setup app: create app data dir: " + made.error());
    return 1;
  }
  auto folder_lock = lock_data_folder(data_dir, kCommandLineHolder);
  if (!folder_lock) {
    say_error(folder_lock.error());
    return 1;
  }

  CallPlatform platform(out);
  platform.parse_answer_texts = false;  // answers written as text go out as they are
  App app(platform);
  FolderStates states;
  if (auto setup = app_setup_in(app, states, data_dir, /*hand_restore_notices=*/false); !setup) {
    say_error("Failed to setup app: " + setup.error());
    return 1;
  }
  platform.drain();
  // The search index is kept as the program keeps it, beside the calls: searches use it once it
  // is complete and scan until then. The tool waits for it before it ends.
  std::thread index_upkeep = search_index_upkeep_quietly(app);
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } joined{index_upkeep};

  answer_calls(platform, out, states, app, data_dir);
  // As the program ends: every connection closed, the store noted, so the next start need not
  // read it whole.
  if (index_upkeep.joinable()) index_upkeep.join();
  note_store_closed(app.database_path);
  return 0;
}
