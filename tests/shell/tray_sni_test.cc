// The tray item against status-notifier watchers of the test's own on the
// private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "shell/bus_peer.h"
#include "shell/tray.h"

namespace velmora {
namespace {

void pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

constexpr const char* kWatcherInterface =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "</interface></node>";

// The watcher of a host: it owns org.kde.StatusNotifierWatcher and notes the
// items that register.
testing::BusPeer start_watcher() {
  return testing::BusPeer("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherInterface);
}

// The item's registrations go out asynchronously: our main loop sends them.
std::vector<std::string> registrations(testing::BusPeer& watcher, std::size_t at_least) {
  pump_until([&] { return watcher.calls().size() >= at_least; });
  return watcher.calls();
}

std::string unique_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  return name;
}

std::string call_item(GDBusConnection* connection, const std::string& service, const char* method) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
      g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string message = error->message;
    g_error_free(error);
    return message;
  }
  g_variant_unref(reply);
  return "ok";
}

// No host at start-up (GNOME's default), one that appears later, and one that
// restarts: the item registers each time a watcher takes the name.
TEST(SniTray, RegistersWhenAWatcherAppearsAndAgainAfterItRestarts) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto tray = make_sni_tray({.id = "velmora-tray"});
  ASSERT_TRUE(tray) << tray.error();
  const std::string item = "RegisterStatusNotifierItem " + unique_name();
  pump_until([] { return false; }, std::chrono::milliseconds(200));

  {
    auto watcher = start_watcher();
    ASSERT_TRUE(watcher.owns_name());
    EXPECT_EQ(registrations(watcher, 1), std::vector<std::string>{item});
  }
  auto restarted = start_watcher();
  ASSERT_TRUE(restarted.owns_name());
  EXPECT_EQ(registrations(restarted, 1), std::vector<std::string>{item});
}

TEST(SniTray, RegistersAndAnswersTheHost) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto watcher = start_watcher();
  std::vector<std::string> events;
  auto tray = make_sni_tray(
      {.id = "velmora-tray",
       .tooltip = "velmora — Don't whisper. SHOUT.",
       .icon_name = "audio-input-microphone",
       .menu = {{"show", "Show velmora"}, {"quit", "Quit velmora"}},
       .on_menu = [&](const std::string& id) { events.push_back("menu " + id); },
       .on_icon =
           [&](const TrayIconEvent& e) {
             events.push_back(std::string(e.button == TrayIconEvent::Button::Left ? "left" : "other") +
                              (e.state == TrayIconEvent::ButtonState::Up ? " up" : " down"));
           }});
  ASSERT_TRUE(tray) << tray.error();
  const std::string service = unique_name();
  ASSERT_EQ(registrations(watcher, 1), std::vector<std::string>{"RegisterStatusNotifierItem " + service});

  // The host's calls are answered on our main loop, so make them from the watcher's connection.
  std::string answer;
  std::thread caller([&] { answer = call_item(watcher.connection(), service, "Activate"); });
  pump_until([&] { return events.size() >= 2; });
  caller.join();
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(events, (std::vector<std::string>{"left down", "left up"}));

  std::string tray_id;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    GVariant* reply = g_dbus_connection_call_sync(
        watcher.connection(), service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      tray_id = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    done = true;
  });
  pump_until([&] { return done.load(); });
  reader.join();
  EXPECT_EQ(tray_id, "velmora-tray");
}

}  // namespace
}  // namespace velmora
