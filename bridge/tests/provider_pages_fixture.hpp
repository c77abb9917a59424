#pragma once
// A store, the fake platform and an app on it, with provider windows opened on demand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/state.hpp"
#include "bridge/tests/bridge_fixture.hpp"
#include "commands/app.hpp"
#include "platform/fake_platform.hpp"
#include "windows/state.hpp"

namespace orv::testing {

struct ProviderPages : ::testing::Test {
  BridgeDb store;
  FakePlatform platform;
  App app{platform};
  BridgeState bridge;
  WindowsState windows;

  void SetUp() override { app.database_path = store.file; }
  void open(const std::string& label) {
    WindowOptions o;
    o.label = label;
    o.url = "https://provider.example/";
    ASSERT_TRUE(platform.create_window(o).ok());
  }
  const std::vector<std::string>& evaluated(const std::string& label) {
    return platform.window(label)->evaluated;
  }
};

}  // namespace orv::testing
