// The tray item against a status-notifier watcher of the test's own on the
// private session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "shell/tray.h"

namespace velmora {
namespace {

void pump_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

// Owns org.kde.StatusNotifierWatcher on a connection and thread of its own, so
// the item's synchronous registration call is answered while the test's main
// loop is blocked in it.
class TestWatcher {
 public:
  TestWatcher() {
    m_thread = std::thread([this] { run(); });
    while (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TestWatcher() {
    g_main_loop_quit(m_loop);
    m_thread.join();
  }
  std::string registered() {
    std::lock_guard lock(m_mutex);
    return m_registered;
  }
  GDBusConnection* connection() { return m_connection; }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    m_loop = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    m_connection = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<TestWatcher*>(data);
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          {
            std::lock_guard lock(self->m_mutex);
            self->m_registered = service;
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(m_connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (reply) g_variant_unref(reply);
    m_ready = true;
    g_main_loop_run(m_loop);
    g_object_unref(m_connection);
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread m_thread;
  std::atomic<bool> m_ready{false};
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_connection = nullptr;
  std::mutex m_mutex;
  std::string m_registered;
};

std::string call_item(GDBusConnection* connection, const std::string& service, const char* method) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, service.c_str(), "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string message = error->message;
    g_error_free(error);
    return message;
  }
  g_variant_unref(reply);
  return "ok";
}

TEST(SniTray, NeedsAWatcher) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto tray = make_sni_tray({.id = "velmora-tray"});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no StatusNotifierWatcher on the session bus");
}

TEST(SniTray, RegistersAndAnswersTheHost) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TestWatcher watcher;
  std::vector<std::string> events;
  auto tray = make_sni_tray({.id = "velmora-tray",
                             .tooltip = "velmora — Don't whisper. SHOUT.",
                             .icon_name = "audio-input-microphone",
                             .menu = {{"show", "Show velmora"}, {"quit", "Quit velmora"}},
                             .on_menu = [&](const std::string& id) { events.push_back("menu " + id); },
                             .on_icon = [&](const TrayIconEvent& e) {
                               events.push_back(std::string(e.button == TrayIconEvent::Button::Left ? "left" : "other") +
                                                (e.state == TrayIconEvent::ButtonState::Up ? " up" : " down"));
                             }});
  ASSERT_TRUE(tray) << tray.error();
  const std::string service = watcher.registered();
  ASSERT_FALSE(service.empty());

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
        watcher.connection(), service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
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
