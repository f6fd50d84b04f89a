// The one-instance guard on the private session bus. This test process plays
// the new start; a running velmora is played by a connection of the test's own.
#include "shell/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "shell/bus_peer.h"

namespace velmora {
namespace {

constexpr const char* kApplicationInterface =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg name='platform_data' type='a{sv}' direction='in'/></method>"
    "</interface></node>";

// A velmora that runs already.
testing::BusPeer running_instance() {
  return testing::BusPeer(kInstanceBusName, "/com/velmora/app", kApplicationInterface);
}

void pump_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

// What another start sends to the owner of the name: Activate, from a connection of its own.
void start_again(testing::BusPeer& other) {
  GVariant* reply = g_dbus_connection_call_sync(
      other.connection(), kInstanceBusName, "/com/velmora/app", "org.freedesktop.Application", "Activate",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

TEST(SingleInstance, TheFirstStartOwnsTheNameAndIsShownByLaterOnes) {
  auto claim = claim_single_instance(kInstanceBusName, false);
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_EQ(claim->outcome, InstanceClaim::Outcome::Primary);
  ASSERT_NE(claim->instance, nullptr);

  // A start before the program is ready to show itself is kept for then.
  testing::BusPeer other("org.velmora.test.other", "/", "");
  std::atomic<bool> answered{false};
  std::thread early([&] {
    start_again(other);
    answered = true;
  });
  pump_until([&] { return answered.load(); });  // answered, though nothing is there to show yet
  early.join();
  ASSERT_TRUE(answered);
  int shown = 0;
  claim->instance->on_activate([&] { ++shown; });
  EXPECT_EQ(shown, 1);

  std::thread later([&] { start_again(other); });
  pump_until([&] { return shown == 2; });
  later.join();
  EXPECT_EQ(shown, 2);

  // Gone: the name is free for the next start at once.
  claim->instance.reset();
  auto next = running_instance();
  EXPECT_TRUE(next.owns_name());
}

TEST(SingleInstance, ALaterStartAsksTheRunningOneToShowItself) {
  auto running = running_instance();
  ASSERT_TRUE(running.owns_name());
  auto claim = claim_single_instance(kInstanceBusName, false);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(claim->outcome, InstanceClaim::Outcome::HandedOver);
  EXPECT_EQ(claim->instance, nullptr);
  EXPECT_EQ(running.calls(), std::vector<std::string>{"Activate"});
}

TEST(SingleInstance, AStartAtLoginLeavesTheRunningOneAsItIs) {
  auto running = running_instance();
  ASSERT_TRUE(running.owns_name());
  auto claim = claim_single_instance(kInstanceBusName, true);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(claim->outcome, InstanceClaim::Outcome::HandedOver);
  EXPECT_TRUE(running.calls().empty());
}

TEST(SingleInstance, AnOwnerThatCannotBeToldIsAnError) {
  testing::BusPeer mute(kInstanceBusName, "/", "");
  ASSERT_TRUE(mute.owns_name());
  auto claim = claim_single_instance(kInstanceBusName, false);
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().starts_with("velmora already runs but did not answer: ")) << claim.error();
}

}  // namespace
}  // namespace velmora
