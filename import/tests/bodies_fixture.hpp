#pragma once
// The import folder's command bodies on a fresh store in a scratch folder and the fake
// platform, called as the dispatcher would call them.
#include <gtest/gtest.h>

#include <string>

#include "core/local_store.hpp"
#include "core/testing/scratch_dir.hpp"
#include "import/bind_import.hpp"
#include "platform/fake_platform.hpp"

namespace orv::testing {

// A captured turn as the ChatGPT reader hands it over.
inline ProviderImportTurnInput turn(std::string role, std::string text) {
  ProviderImportTurnInput t;
  t.role = std::move(role);
  t.plain_text = std::move(text);
  t.source = "json_mapping";
  return t;
}

struct ImportBodiesFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(open_local_store(dir.path).ok());
    ASSERT_TRUE(set_app_data_dir(app, dir.path));
    bind_import(table, imports, bridge, windows);
  }

  ScratchDir dir;
  FakePlatform platform;
  App app{platform};
  WindowsState windows;
  ImportState imports;
  BridgeState bridge;
  BodyTable table;
};

}  // namespace orv::testing
