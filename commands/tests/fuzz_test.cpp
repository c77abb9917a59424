// Random names, random JSON and broken or oversized bodies thrown at the dispatcher: nothing
// crashes, every call is answered exactly once, and no malformed argument reaches a body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/input_reader.hpp"
#include "platform/fake_platform.hpp"

namespace orv {
namespace {

constexpr int kIterations = 20000;

struct Gen {
  // The seed is fixed, so each run draws the same sequence and a failing iteration can be
  // repeated. Adding or removing a draw anywhere shifts everything drawn after it.
  std::mt19937_64 rng{20240611};
  // Gives 0 to n - 1; n must be above zero, since the remainder by zero is undefined.
  int below(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  // max_len counts characters, not bytes: the accented letter takes two bytes, so text(12) can be
  // up to 24 bytes long. The result may be empty.
  std::string text(int max_len) {
    // Quotes, backslashes, brackets and commas are included so that dumped text needs escaping and
    // a cut can fall in awkward places.
    static const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ :|\\\"{}[],.-";
    std::string s;
    for (int n = below(max_len + 1); n > 0; --n) {
      if (chance(3)) {
        s += "\xc3\xa9";  // keeps the text valid UTF-8 while not plain ASCII
      } else {
        s += alphabet[below(static_cast<int>(alphabet.size()))];
      }
    }
    return s;
  }

  // Draws 6, 7 and 8 share the default, so a third of the scalars are text.
  Json scalar() {
    switch (below(9)) {
      case 0: return nullptr;
      case 1: return chance(50);
      case 2: return static_cast<std::int64_t>(rng());
      case 3: return static_cast<std::uint64_t>(rng());
      // Eighths are exact in binary; the range is -100 to 149.875, and whole results such as 0.0
      // are still floating point, not integers.
      case 4: return static_cast<double>(below(2000)) / 8.0 - 100.0;
      case 5: return -below(1000);
      default: return text(12);
    }
  }

  // Each nested call passes depth - 1 and depth 0 yields a scalar, which bounds the recursion.
  // Repeated keys overwrite each other, so an object may hold fewer members than were drawn.
  Json value(int depth) {
    if (depth <= 0 || chance(55)) return scalar();
    if (chance(50)) {
      Json a = Json::array();
      for (int i = below(9); i > 0; --i) a.push_back(value(depth - 1));
      return a;
    }
    Json o = Json::object();
    for (int i = below(8); i > 0; --i) o[text(10)] = value(depth - 1);
    return o;
  }

  // A value that is often of the right kind for the argument, often not.
  Json for_kind(ArgKind kind) {
    // One value in ten ignores the kind altogether, so that refusals are exercised as well.
    if (chance(10)) return value(3);
    auto record = [&](std::vector<std::pair<const char*, int>> members) {
      // 0 text, 1 integer, 2 list of text, 3 attachments
      Json o = Json::object();
      for (auto& [key, kind_of] : members) {
        // Leaves a member out now and then, whether or not the record requires it.
        if (chance(10)) continue;
        Json v = kind_of == 0   ? Json(text(8))
                 : kind_of == 1 ? Json(static_cast<std::int64_t>(rng() % 1000))
                 : kind_of == 2 ? Json::array({text(5), text(5)})
                                : Json::array({Json{{"name", "n"}, {"mimeType", "m"}, {"dataUrl", "d"}}});
        o[key] = chance(8) ? value(2) : v;
      }
      // Sends the record as an array of its values. They follow the object's key order, not the
      // declared one: an attachment gives dataUrl, mimeType, name, and a skipped member shortens
      // the array.
      if (chance(30)) {
        Json arr = Json::array();
        for (auto& [k, v] : o.items()) arr.push_back(v);
        return arr;
      }
      return o;
    };
    // Makes 0 to 3 elements, so the empty list is covered too.
    auto list_of = [&](auto make) {
      Json a = Json::array();
      for (int i = below(4); i > 0; --i) a.push_back(make());
      return a;
    };
    switch (kind) {
      case ArgKind::Text: return text(16);
      case ArgKind::Boolean: return chance(50);
      case ArgKind::Integer: return static_cast<std::int64_t>(rng() % 100000) - 50000;
      case ArgKind::JsonValue: return value(3);
      case ArgKind::TextList: return list_of([&] { return Json(text(6)); });
      case ArgKind::UserTurn:
        return record({{"threadId", 0}, {"service", 0}, {"role", 0}, {"plainText", 0},
                       {"attachments", 3}, {"attemptId", 0}, {"syncState", 0}});
      case ArgKind::AttachmentList:
        return list_of([&] { return record({{"name", 0}, {"mimeType", 0}, {"dataUrl", 0}}); });
      case ArgKind::ImportTurnList:
        return list_of([&] {
          return record({{"role", 0}, {"plainText", 0}, {"renderedHtml", 0}, {"imageUrls", 2},
                         {"createdAt", 1}, {"source", 0}, {"sourceNodeId", 0}});
        });
      case ArgKind::ThreadList:
        return list_of([&] {
          return record({{"remoteThreadId", 0}, {"title", 0}, {"updatedAt", 1}, {"projectName", 0}});
        });
      case ArgKind::ArtifactList:
        return list_of([&] {
          return record({{"textPrefix", 0}, {"source", 0}, {"artifactType", 0}, {"messageId", 0}});
        });
    }
    return nullptr;
  }
};

// Checks inside each body that every declared argument arrived with its kind, and every
// required one arrived at all.
void check_args(const CommandSpec& spec, const Args& a, std::atomic<int>& bad) {
  // Bodies can run on pool threads at the same time, hence the atomic counter. An accessor that
  // throws ends the loop, so the catch adds one per body however many arguments are wrong.
  try {
    for (const auto& arg : spec.args) {
      if (!a.has(arg.key)) {
        // An absent optional argument is legal; only a required one counts as bad.
        if (arg.required) bad++;
        continue;
      }
      switch (arg.kind) {
        case ArgKind::Text: (void)a.text(arg.key); break;
        case ArgKind::Boolean: (void)a.boolean(arg.key); break;
        case ArgKind::Integer: (void)a.integer(arg.key); break;
        case ArgKind::JsonValue: (void)a.json(arg.key); break;
        case ArgKind::TextList: (void)a.texts(arg.key); break;
        case ArgKind::UserTurn: (void)a.record<ProviderUserTurnInput>(arg.key); break;
        case ArgKind::AttachmentList: (void)a.records<BridgeAttachmentInput>(arg.key); break;
        case ArgKind::ImportTurnList: (void)a.records<ProviderImportTurnInput>(arg.key); break;
        case ArgKind::ThreadList: (void)a.records<ProviderThreadInput>(arg.key); break;
        case ArgKind::ArtifactList: (void)a.records<ProviderArtifactInput>(arg.key); break;
      }
    }
  } catch (const std::exception&) {
    bad++;
  }
}

// Runs each random call through the router with its own answer counter, then waits for the late
// answers and checks the totals. The stub bodies stand in for the real ones, so what is tested is
// argument checking, routing and answering.
TEST(DispatchFuzz, EveryCallAnsweredOnceAndNothingMalformedRuns) {
  FakePlatform fake;
  App app(fake);
  std::atomic<int> bad_args{0}, bodies_run{0};
  BodyTable bodies;
  for (const auto& spec : command_table()) {
    // The capture s points at the table's own row, while the counters are captured by reference;
    // the dispatcher that holds these bodies is destroyed before they go out of scope.
    bodies[spec.name] = [&, s = &spec](App&, const CallOrigin&, const Args& a) -> Result<Json> {
      check_args(*s, a, bad_args);
      bodies_run++;
      // Makes some commands fail and others succeed, fixed by name length: save_preference has 15
      // letters and fails, get_turn has 8 and succeeds.
      if (s->name.size() % 3 == 0) return fail("body error");
      return Json(s->name);
    };
  }
  auto dispatcher = std::make_unique<Dispatcher>(app, bodies);

  const std::vector<std::pair<std::string, std::string>> origins = {
      {kWorkspaceLabel, "orvanel://app/index.html"},  {kChatgptLabel, "https://chatgpt.com/c/1"},
      {kClaudeLabel, "https://claude.ai/chat/2"},     {kChatgptLabel, "https://accounts.google.com/"},
      {kClaudeLabel, "https://evil.example/"},        {"stray-window", "orvanel://app/index.html"},
  };
  const auto& table = command_table();

  // The reply callback may run on a pool thread while this one polls, so both members are atomic.
  struct Slot {
    std::atomic<int> answers{0};
    std::atomic<bool> dropped{false};
  };
  // Slots are held by pointer because the atomics inside cannot be moved and the callbacks keep
  // the address of their slot.
  std::vector<std::unique_ptr<Slot>> slots;
  slots.reserve(kIterations);
  int sync_unanswered = 0;
  Gen g;
  for (int i = 0; i < kIterations; ++i) {
    // By hand: the fuzzer hands the router what no page-call reader would let through.
    PageCall call;
    const CommandSpec* spec = &table[g.below(static_cast<int>(table.size()))];
    call.command = spec->name;
    switch (g.below(10)) {
      case 0: call.command[0] = static_cast<char>(std::toupper(call.command[0])); break;
      case 1: call.command += " "; break;
      // Cuts to between 0 and size - 1 characters, so the name is always shorter and may be empty.
      case 2: call.command = call.command.substr(0, g.below(static_cast<int>(call.command.size()))); break;
      case 3: call.command = g.text(40); break;
      case 4: call.command = "plugin:" + g.text(10); break;
      // Draws 5 to 9 leave the name as declared, which is half of the calls.
      default: break;
    }
    // Arguments: mostly the declared keys with random values, sometimes anything at all,
    // sometimes JSON text cut short or a body far larger than any page sends.
    switch (g.below(12)) {
      case 0: call.args = g.value(4); break;
      case 1: call.args = nullptr; break;
      case 2: {
        Json full = Json::object();
        for (const auto& a : spec->args) full[a.key] = g.for_kind(a.kind);
        std::string text = full.dump();
        // The length drawn is 0 to the full size, so the text occasionally survives whole. The
        // last argument turns exceptions off, and broken text then comes back as a discarded
        // value.
        Json parsed = Json::parse(text.substr(0, g.below(static_cast<int>(text.size()) + 1)),
                                  nullptr, false);
        if (parsed.is_discarded()) {
          // A discarded value is not passed on; the call is sent as a bytes payload with null
          // arguments instead.
          call.args = nullptr;
          call.bytes_payload = true;
        } else {
          call.args = parsed;
        }
        break;
      }
      case 3:
        // Oversized bodies are costly, so only 40 of the 20000 iterations qualify, and of those
        // just the ones that also draw 3. Each declared argument becomes a 200000-character string
        // whatever its kind.
        if (i % 500 == 3) {
          Json big = Json::object();
          for (const auto& a : spec->args) big[a.key] = std::string(200000, 'x');
          big["padding"] = Json::array();
          for (int k = 0; k < 20000; ++k) big["padding"].push_back(k);
          call.args = big;
          break;
        }
        [[fallthrough]];
      default:
        call.args = Json::object();
        for (const auto& a : spec->args) {
          // Omits declared arguments now and then, so required ones go missing as well as optional
          // ones.
          if (g.chance(8)) continue;
          call.args[a.key] = g.for_kind(a.kind);
        }
        if (g.chance(20)) call.args[g.text(8)] = g.value(2);
    }
    // Half the calls from the workspace page, which may call everything.
    const auto& [label, url] =
        origins[g.chance(50) ? 0 : g.below(static_cast<int>(origins.size()))];
    call.from.window_label = label;
    call.from.url = url;
    call.from.top_frame = g.chance(90);
    // Cuts the address before the first slash after the scheme. For the first chatgpt entry the
    // separator is at 5, the search starts at 8 and finds the slash at 19, which leaves scheme and
    // host.
    call.from.origin = url.substr(0, url.find('/', url.find("://") + 3));

    auto slot = std::make_unique<Slot>();
    Slot* s = slot.get();
    slots.push_back(std::move(slot));
    call.reply = Responder([s](bool ok, const Json& v) {
      // A dropped call still reports through this callback and so counts as answered; the flag
      // keeps it apart. It is set before the counter goes up, so whoever sees the answer also sees
      // the flag.
      if (!ok && v == Json("call dropped without an answer")) s->dropped = true;
      s->answers++;
    });
    // Looked up before the call is moved away on the next line, after which its command text can
    // no longer be relied on.
    const CommandSpec* target = find_command(call.command);
    route_page_call(*dispatcher, std::move(call), [](PageCall p) { p.reply.reject("plugin"); });
    // Unknown and Sync commands must have answered by the time the router returns. The other run
    // modes may answer later and are left to the wait below.
    if ((!target || target->runs == RunMode::Sync) && s->answers.load() != 1) sync_unanswered++;
  }

  // Task commands answer from the pool; give them time without making it a timed assertion.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_answered = [&] {
    for (const auto& s : slots) {
      if (s->answers.load() == 0) return false;
    }
    return true;
  };
  while (!all_answered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The dispatcher is destroyed before the counts are taken, so an answer given during its
  // teardown is counted too.
  dispatcher.reset();

  int never = 0, twice = 0, dropped = 0;
  for (const auto& s : slots) {
    if (s->answers == 0) never++;
    if (s->answers > 1) twice++;
    if (s->dropped) dropped++;
  }
  EXPECT_EQ(never, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(sync_unanswered, 0);
  EXPECT_EQ(bad_args.load(), 0);
  // More than 2000 bodies must have run.
  EXPECT_GT(bodies_run.load(), kIterations / 10);  // the fuzz reached bodies, not just refusals
}

}  // namespace
}  // namespace orv
