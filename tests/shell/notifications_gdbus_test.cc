// Desktop notifications on the private session bus, the notification server
// played by a connection of the test's own that notes every Notify call.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "shell/bus_peer.h"
#include "shell/notifications.h"

namespace velmora {
namespace {

constexpr const char* kNotificationsInterface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
  </interface>
</node>)XML";

struct Notified {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::string desktop_entry;
  gint32 expire_timeout = 0;
  std::vector<std::string> actions{};  // key, label, ...

  bool operator==(const Notified&) const = default;
};

// A notification server: ids from 41 on, a replaced notification keeps its
// id. While `holding`, calls wait for release().
class NotificationServer {
 public:
  explicit NotificationServer(bool holding = false)
      : m_holding(holding),
        m_peer("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsInterface,
               [this](const char*, GVariant* parameters, GDBusMethodInvocation* invocation) {
                 take(parameters, invocation);
                 return true;
               }) {}

  ~NotificationServer() { release(); }

  bool owns_name() const { return m_peer.owns_name(); }

  std::vector<Notified> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  // The user pressed the button `key` of notification `id`, which then
  // closes, as servers do; or only the press is told.
  void press(guint32 id, const char* key) {
    invoke(id, key);
    signal("NotificationClosed", g_variant_new("(uu)", id, 2u));
  }
  void invoke(guint32 id, const char* key) { signal("ActionInvoked", g_variant_new("(us)", id, key)); }
  void close(guint32 id) { signal("NotificationClosed", g_variant_new("(uu)", id, 3u)); }

  // Answers the calls held so far, and every later one at once.
  void release() {
    std::vector<std::pair<GDBusMethodInvocation*, guint32>> held;
    {
      std::lock_guard lock(m_mutex);
      m_holding = false;
      held.swap(m_held);
    }
    for (auto [invocation, id] : held)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

 private:
  void take(GVariant* parameters, GDBusMethodInvocation* invocation) {
    Notified call;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariant* hints = nullptr;
    GVariant* actions = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &call.replaces_id, &icon, &summary, &body,
                  &actions, &hints, &call.expire_timeout);
    gsize count = 0;
    const gchar** strings = g_variant_get_strv(actions, &count);
    for (gsize i = 0; i < count; ++i) call.actions.emplace_back(strings[i]);
    g_free(strings);
    g_variant_unref(actions);
    call.app_name = app;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    const char* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
    g_variant_unref(hints);
    std::lock_guard lock(m_mutex);
    const guint32 id = call.replaces_id != 0 ? call.replaces_id : m_next_id++;
    m_calls.push_back(std::move(call));
    if (m_holding)
      m_held.emplace_back(invocation, id);
    else
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  // After every answer given so far (take() answers with the lock held).
  void signal(const char* name, GVariant* parameters) {
    std::lock_guard lock(m_mutex);
    g_dbus_connection_emit_signal(m_peer.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", name, parameters, nullptr);
  }

  std::mutex m_mutex;
  bool m_holding;
  guint32 m_next_id = 41;
  std::vector<Notified> m_calls;
  std::vector<std::pair<GDBusMethodInvocation*, guint32>> m_held;
  testing::BusPeer m_peer;  // last: its thread calls take() until it is gone
};

// Runs the test thread's main loop, where the notifier's answers arrive,
// until `done` or `ms` have passed; whether `done` held.
bool pump_until(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

std::unique_ptr<DesktopNotifier> velmora_notifier() {
  return make_gdbus_notifier(
      {.app_name = "velmora", .icon_name = "com.velmora.app", .desktop_entry = "com.velmora.app"});
}

Notified notified(std::string summary, guint32 replaces_id) {
  return {"velmora", replaces_id, "com.velmora.app", std::move(summary), "", "com.velmora.app", -1};
}

TEST(GdbusNotifier, EachNotificationReplacesTheOneBeforeAndCarriesTheTextAsItIs) {
  NotificationServer server;
  ASSERT_TRUE(server.owns_name());
  auto notifier = velmora_notifier();
  const std::string text = "Cloud transcription failed: 500 <b>\"busy\"</b> & 'later'\nagain";
  notifier->show({text, std::nullopt});
  ASSERT_TRUE(pump_until([&] { return server.calls().size() == 1; }));
  notifier->show({"second", std::nullopt});
  ASSERT_TRUE(pump_until([&] { return server.calls().size() == 2; }));
  notifier->show({"third", std::nullopt});
  ASSERT_TRUE(pump_until([&] { return server.calls().size() == 3; }));
  EXPECT_EQ(server.calls(),
            (std::vector<Notified>{notified(text, 0), notified("second", 41), notified("third", 41)}));
}

TEST(GdbusNotifier, WhatComesWhileTheServerHasNotAnsweredWaitsTheLatestOnly) {
  NotificationServer server(/*holding=*/true);
  auto notifier = velmora_notifier();
  notifier->show({"first", std::nullopt});
  ASSERT_TRUE(pump_until([&] { return server.calls().size() == 1; }));
  notifier->show({"second", std::nullopt});
  notifier->show({"third", std::nullopt});
  EXPECT_FALSE(pump_until([&] { return server.calls().size() > 1; }, 300));
  server.release();
  ASSERT_TRUE(pump_until([&] { return server.calls().size() == 2; }));
  EXPECT_FALSE(pump_until([&] { return server.calls().size() > 2; }, 300));
  EXPECT_EQ(server.calls(), (std::vector<Notified>{notified("first", 0), notified("third", 41)}));
}

TEST(GdbusNotifier, WithoutAServerNothingIsShownSaidOnceAndALaterServerIsUsed) {
  std::vector<std::string> errors;
  const ScopedLogCapture capture([&](LogStream stream, std::string_view line) {
    if (stream == LogStream::Err) errors.emplace_back(line);
  });
  auto notifier = velmora_notifier();
  notifier->show({"nobody listens", std::nullopt});
  notifier->show({"nobody listens still", std::nullopt});
  ASSERT_TRUE(pump_until([&] { return !errors.empty(); }));
  pump_until([] { return false; }, 300);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("[velmora] Desktop notifications are unavailable: ")) << errors[0];

  NotificationServer server;
  ASSERT_TRUE(server.owns_name());
  notifier->show({"a server now", std::nullopt});
  ASSERT_TRUE(pump_until([&] { return server.calls().size() == 1; }));
  EXPECT_EQ(server.calls(), std::vector<Notified>{notified("a server now", 0)});
}

// A notification's button runs its action once, on the main loop, and only
// the button of the notification shown last: a replaced one's, a closed one's
// or another key do nothing. The server's signals come after its answers, in
// order, so the last press tells that those before it have been taken.
TEST(GdbusNotifier, TheButtonOfTheLatestNotificationRunsItsActionOnce) {
  NotificationServer server;
  ASSERT_TRUE(server.owns_name());
  auto notifier = velmora_notifier();
  std::vector<std::string> pressed;
  const auto with_button = [&](std::string text, std::string label) {
    return Notification{text,
                        NotificationAction{std::move(label), [&pressed, text] { pressed.push_back(text); }}};
  };
  const auto shown = [&](Notification notification, std::size_t calls) {
    notifier->show(std::move(notification));
    return pump_until([&] { return server.calls().size() == calls; });
  };
  ASSERT_TRUE(shown(with_button("nothing was taken", "Copy text"), 1));
  Notified first = notified("nothing was taken", 0);
  first.actions = {"velmora-action", "Copy text"};
  EXPECT_EQ(server.calls(), std::vector<Notified>{first});
  server.invoke(41, "default");
  server.invoke(40, "velmora-action");
  server.invoke(41, "velmora-action");
  server.press(41, "velmora-action");
  ASSERT_TRUE(pump_until([&] { return !pressed.empty(); }));

  // Replaced by one without a button, then closed: nothing to press.
  ASSERT_TRUE(shown(with_button("the relay is down", "Try again"), 2));
  ASSERT_TRUE(shown({"plain", std::nullopt}, 3));
  EXPECT_TRUE(server.calls()[2].actions.empty());
  server.press(41, "velmora-action");
  ASSERT_TRUE(shown(with_button("closed before it was pressed", "Try again"), 4));
  server.close(41);
  server.press(41, "velmora-action");
  ASSERT_TRUE(shown(with_button("the last", "Try again"), 5));
  server.press(41, "velmora-action");
  ASSERT_TRUE(pump_until([&] { return pressed.size() == 2; }));
  EXPECT_EQ(pressed, (std::vector<std::string>{"nothing was taken", "the last"}));
}

}  // namespace
}  // namespace velmora
