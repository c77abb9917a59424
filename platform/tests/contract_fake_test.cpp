// The platform contract against the fake.
#include "platform/fake_platform.hpp"
#include "platform/tests/platform_contract.hpp"

namespace orv::contract {
namespace {

struct FakeBackend {
  FakePlatform fake;

  // The shared contract tests reach the fake through the Platform interface alone; the other
  // members cover what that interface has no call for.
  Platform& platform() { return fake; }

  void open(const std::string& label) {
    WindowOptions o;
    o.label = label;
    o.url = "index.html";
    o.app_page = true;
    ASSERT_TRUE(fake.create_window(o).ok());
  }

  // The wait is bounded, so a call without an answer gives answered false rather than a hang.
  Answer call(const std::string& label, const std::string& command, const std::string& args) {
    auto a = fake.call_text(label, command, args);
    fake.wait_for(a, 10000);
    return {a->answered.load(), a->ok, a->value};
  }

  // Goes in as a close request, so a handler may still prevent it.
  void user_close(const std::string& label) {
    fake.send_window_event(label, WindowEventKind::CloseRequested);
  }

  void settle() { fake.drain(); }

  ViewColour background(const std::string& label) { return fake.background(label); }
  ViewColour window_background(const std::string& label) { return fake.window_background(label); }
};

using Backends = ::testing::Types<FakeBackend>;
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, PlatformContract, Backends);

}  // namespace
}  // namespace orv::contract
