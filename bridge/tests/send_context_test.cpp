/*
 * Checks that a thread's remote binding is read back from the database exactly as stored.
 */
#include "bridge/send_context.hpp"

#include <gtest/gtest.h>

#include "bridge/tests/bridge_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

TEST(RemoteBinding, AsStoredOrTheNoRowError) {
  BridgeDb b;
  // The padded id makes any trimming during the load fail the comparison below.
  b.thread("t1", "chatgpt", " local-123 ", "local");
  auto found = load_thread_remote_binding(b.db, "t1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->remote_thread_id, " local-123 ");
  EXPECT_EQ(found->origin_kind, "local");
  auto missing = load_thread_remote_binding(b.db, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, DbError::Kind::NoRows);
}

}  // namespace
