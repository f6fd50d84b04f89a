// The tray item against status-notifier watchers of the test's own on the
// private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "shell/app_icon.h"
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

// A host's call to the item, made from the watcher's connection on a thread of
// its own while our main loop answers it. The reply, or null.
GVariant* ask(testing::BusPeer& watcher, const std::string& service, const char* path, const char* interface,
              const char* method, GVariant* parameters) {
  GVariant* reply = nullptr;
  std::atomic<bool> done{false};
  g_variant_ref_sink(parameters);
  std::thread caller([&] {
    reply = g_dbus_connection_call_sync(watcher.connection(), service.c_str(), path, interface, method,
                                        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    done = true;
  });
  pump_until([&] { return done.load(); });
  caller.join();
  g_variant_unref(parameters);
  return reply;
}

// One property of the item, unboxed; null when it cannot be read.
GVariant* item_property(testing::BusPeer& watcher, const std::string& service, const char* name) {
  GVariant* reply = ask(watcher, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string string_property(testing::BusPeer& watcher, const std::string& service, const char* name) {
  GVariant* value = item_property(watcher, service, name);
  if (!value) return "(unreadable)";
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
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
  EXPECT_FALSE((*tray)->host_present());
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
       .icon_name = kAppIconName,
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

// Hosts look the name up in their theme, or first in the theme path; a name
// no host can find is left out, so that hosts draw the image instead of a
// placeholder. The image is there either way, ARGB32 in network byte order.
TEST(SniTray, ExportsItsIconByNameWhereItCanBeFoundAndAsImages) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    const char* name;
    const char* theme_path;
    const char* exported_name;
  };
  const Case cases[] = {
      {"com.velmora.app", "/opt/velmora/share/icons",
       "com.velmora.app"},                 // a build or install beside the program
      {"com.velmora.app", "", ""},         // nowhere to be found: the image alone
      {"audio-input-microphone", "", ""},  // Adwaita has only the symbolic one
      {"audio-input-microphone-symbolic", "",
       "audio-input-microphone-symbolic"},  // the desktop's theme has it
  };
  auto watcher = start_watcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with theme path '" + c.theme_path + "'");
    auto tray = make_sni_tray({.id = "velmora-tray",
                               .icon_name = c.name,
                               .icon_theme_path = c.theme_path,
                               .icon_pngs = app_icon_pngs()});
    ASSERT_TRUE(tray) << tray.error();
    const std::string service = unique_name();  // the tray holds the connection
    EXPECT_EQ(string_property(watcher, service, "IconName"), c.exported_name);
    EXPECT_EQ(string_property(watcher, service, "IconThemePath"), c.theme_path);
  }

  auto tray = make_sni_tray({.id = "velmora-tray", .icon_name = kAppIconName, .icon_pngs = app_icon_pngs()});
  ASSERT_TRUE(tray) << tray.error();
  GVariant* pixmaps = item_property(watcher, unique_name(), "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
  std::vector<int> sizes;
  GVariantIter iter;
  g_variant_iter_init(&iter, pixmaps);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize length = 0;
    const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &length, 1));
    EXPECT_EQ(width, height);
    EXPECT_EQ(length, static_cast<gsize>(width) * static_cast<gsize>(height) * 4);
    if (width == 16 && length == 16 * 16 * 4) {
      // The rounded corner is clear; the middle of the left edge is the
      // icon's background, #c45b4d, opaque.
      EXPECT_EQ(argb[0], 0) << "alpha comes first";
      const guchar* edge = argb + (8 * 16 + 2) * 4;
      EXPECT_EQ(edge[0], 255);
      EXPECT_NEAR(edge[1], 0xc4, 8);
      EXPECT_NEAR(edge[2], 0x5b, 8);
      EXPECT_NEAR(edge[3], 0x4d, 8);
    }
    sizes.push_back(width);
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128}));
}

// The menu as hosts that show it themselves read it: the item's Menu names
// the object, whose layout holds the items in order, and the host's click
// event reaches the item's handler.
TEST(SniTray, ExportsItsMenuForTheHostToShow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto watcher = start_watcher();
  std::vector<std::string> chosen;
  auto tray = make_sni_tray({.id = "velmora-tray",
                             .menu = {{"show", "Show velmora"}, {"quit", "Quit velmora"}},
                             .on_menu = [&](const std::string& id) { chosen.push_back(id); }});
  ASSERT_TRUE(tray) << tray.error();
  const std::string service = unique_name();

  GVariant* menu = item_property(watcher, service, "Menu");
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(g_variant_is_of_type(menu, G_VARIANT_TYPE_OBJECT_PATH));
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);

  // The server exports the menu once it has the bus: a host that asks early asks again.
  GVariant* layout = nullptr;
  for (int attempt = 0; attempt < 50 && !layout; ++attempt) {
    layout = ask(watcher, service, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) pump_until([] { return false; }, std::chrono::milliseconds(100));
  }
  ASSERT_NE(layout, nullptr);
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<gint32, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    g_variant_lookup(properties, "label", "&s", &label);
    items.emplace_back(id, label ? label : "");
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "Show velmora");
  EXPECT_EQ(items[1].second, "Quit velmora");

  GVariant* answer = ask(watcher, service, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", items[1].first, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(answer, nullptr);
  g_variant_unref(answer);
  pump_until([&] { return !chosen.empty(); });
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

}  // namespace
}  // namespace velmora
