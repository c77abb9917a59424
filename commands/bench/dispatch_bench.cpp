// Calls per second of a trivial command through the dispatcher (name lookup, window rule,
// argument reading, answer) beside calling the same body directly. Prints medians of several
// rounds and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "commands/dispatcher.hpp"
#include "platform/fake_platform.hpp"

namespace {

using namespace orv;

// Times one tiny body two ways: called directly with ready-made Args, and sent as a PageCall
// through route_page_call. Both loops go through the same timing helper, and a shared counter of
// successful answers, raised by the reply sink, decides the exit code.
Result<Json> trivial(App&, const CallOrigin&, const Args& a) {
  return Json(a.text("threadId").size() + a.text("title").size());
}

template <class F>
double median_calls_per_second(F&& f, int rounds, int calls) {
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rates.push_back(calls / took.count());
  }
  std::sort(rates.begin(), rates.end());
  // With 7 rounds this is index 3, the middle rate; rounds must be at least 1, or the vector is
  // empty.
  return rates[rates.size() / 2];
}

}  // namespace

int main() {
  FakePlatform fake;
  App app(fake);
  // The dispatcher keeps only names found in command_table(), so the body has to be bound under a
  // real command's name.
  Dispatcher d(app, BodyTable{{"rename_thread", &trivial}});
  const CallOrigin from{kWorkspaceLabel, true, "orvanel://app/index.html", "orvanel://app"};
  const Json body = {{"threadId", "thread_0123456789abcdef"}, {"title", "A short title"}};
  std::size_t answered = 0;
  Responder::Sink sink = [&](bool ok, const Json& v) { answered += ok; };

  Args args;
  // Stored as std::string because Args::text casts to exactly that type; a bare literal would make
  // it throw.
  args.set("threadId", std::string("thread_0123456789abcdef"));
  args.set("title", std::string("A short title"));

  const int rounds = 7, calls = 200000;
  double bare = median_calls_per_second(
      [&] {
        auto r = trivial(app, from, args);
        benchmark::DoNotOptimize(r);
      },
      rounds, calls);
  double dispatched = median_calls_per_second(
      [&] {
        // Built anew each pass because the call is moved away, so copying the JSON body counts
        // towards the dispatched time.
        PageCall call;
        call.command = "rename_thread";
        call.args = body;
        call.from = from;
        call.reply = Responder(sink);
        route_page_call(d, std::move(call), nullptr);
      },
      rounds, calls);
  std::printf("bare body call:        %12.0f calls/s (median of %d rounds of %d)\n", bare, rounds,
              calls);
  std::printf("through the dispatcher: %12.0f calls/s (median of %d rounds of %d)\n", dispatched,
              rounds, calls);
  std::printf("ratio bare/dispatched:  %12.1f\n", bare / dispatched);
  std::printf("answered: %zu\n", answered);
  // Succeeds only if all 7 * 200000 = 1400000 dispatched calls were answered ok; a rejected one
  // adds 0.
  return answered == static_cast<std::size_t>(rounds) * calls ? 0 : 1;
}
