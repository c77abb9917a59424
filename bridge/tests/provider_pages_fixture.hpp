#pragma once
// A store, the fake platform and an app on it, with provider windows opened on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/state.hpp"
#include "bridge/stop.hpp"
#include "bridge/tests/bridge_fixture.hpp"
#include "commands/app.hpp"
#include "platform/fake_platform.hpp"
#include "windows/state.hpp"

namespace orv::testing {

// The Stop command's body as the dispatcher runs it, with this thread serving as the main
// thread: its first step here, its wait on a task thread.
inline Result<bool> stop_send(FakePlatform& platform, App& app, BridgeState& bridge,
                              const std::string& service,
                              const std::optional<std::string>& attempt_id) {
  auto waiting = begin_stop_provider_generation(app, bridge, service, attempt_id);
  if (!waiting) return std::move(waiting).take_error();
  std::optional<Result<bool>> answer;
  std::atomic<bool> done{false};
  std::thread task([&] {
    answer.emplace((*waiting)());
    done = true;
  });
  while (!done) {
    platform.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  task.join();
  platform.drain();
  return std::move(*answer);
}

struct ProviderPages : ::testing::Test {
  BridgeDb store;
  FakePlatform platform;
  App app{platform};
  BridgeState bridge;
  WindowsState windows;

  void SetUp() override { app.database_path = store.file; }
  void open(const std::string& label, const std::string& url = "https://provider.example/") {
    WindowOptions o;
    o.label = label;
    o.url = url;
    ASSERT_TRUE(platform.create_window(o).ok());
  }
  Result<bool> stop(const std::string& service, const std::optional<std::string>& attempt_id) {
    return stop_send(platform, app, bridge, service, attempt_id);
  }
  const std::vector<std::string>& evaluated(const std::string& label) {
    return platform.window(label)->evaluated;
  }
};

}  // namespace orv::testing
