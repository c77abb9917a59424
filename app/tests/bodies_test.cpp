/*
 * Compares the table of command bodies with the command table, then sends calls through a
 * dispatcher on a fake platform, where a command without a body is answered by name and quit_app
 * ends the run with 0.
 */
#include "app/bodies.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/dispatcher.hpp"
#include "platform/fake_platform.hpp"

namespace orv {
namespace {

const char* kAppUrl = "orvanel://app/index.html?workspace=local-first";

TEST(AllBodies, UnboundCommandsAreNotDispatchedAndQuitEndsWithZero) {
  FolderStates states;
  BodyTable bodies = all_bodies(states);
  auto unbound = unbound_commands(bodies);
  for (const auto& [name, body] : bodies) EXPECT_NE(find_command(name), nullptr) << name << " has a body but no row";
  // The loop above has shown that each body has a row, so this sum says the two lists fill the
  // table exactly: 7 bodies and 3 unbound names need 10 rows.
  EXPECT_EQ(unbound.size() + bodies.size(), command_table().size());
  EXPECT_EQ(std::find(unbound.begin(), unbound.end(), "quit_app"), unbound.end());
  // Every command its row marks as only reading is bound as a reader, and no other.
  EXPECT_EQ(bodies_against_their_rows(bodies), std::vector<std::string>{});

  FakePlatform fake;
  App app{fake};
  Dispatcher dispatcher(app, bodies);
  fake.set_call_handler([&](PageCall call) { route_page_call(dispatcher, std::move(call), {}); });
  // With every command bound there is no name to try, and front() on an empty vector is undefined.
  if (!unbound.empty()) {
    auto a = fake.call(kWorkspaceLabel, unbound.front(), Json::object(), true, kAppUrl);
    ASSERT_TRUE(fake.wait_for(a));
    EXPECT_EQ(a->value, Json("Command " + unbound.front() + " not found"));
  }
  auto q = fake.call(kWorkspaceLabel, "quit_app", nullptr, true, kAppUrl);
  ASSERT_TRUE(fake.wait_for(q));
  EXPECT_TRUE(q->ok);
  EXPECT_TRUE(q->value.is_null());
  EXPECT_EQ(fake.exit_status, 0);
}

}  // namespace
}  // namespace orv
