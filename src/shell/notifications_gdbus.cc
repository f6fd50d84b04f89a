// Desktop notifications over GDBus. Every call is asynchronous and answered
// on the main loop: a missing, slow or hung server never holds the program.
// One Notify is in flight at a time, so each new notification can name the
// one before it (replaces_id) and the server shows one at a time.
#include <gio/gio.h>

#include <array>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/thread_context.h"
#include "shell/notifications.h"

namespace velmora {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// A server started by the bus for the call may take a moment; a hung one
// holds back only the texts that come meanwhile, and only this long.
constexpr int kNotifyTimeoutMs = 10000;
constexpr gint32 kServerDefaultExpiry = -1;
// The key of a notification's one action button.
constexpr const char* kActionKey = "velmora-action";

// What the pending calls share with the notifier; a call that ends after the
// notifier is gone finds it cancelled.
struct NotifierState {
  NotifierOptions options;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  bool no_bus = false;
  bool in_flight = false;
  std::optional<Notification> waiting;
  std::optional<NotificationAction> in_flight_action;  // of the notification asked for
  guint32 shown_id = 0;                                // the server's id of the last notification shown
  std::optional<NotificationAction> shown_action;      // its button, until pressed or closed
  std::array<guint, 2> subscriptions{};                // ActionInvoked, NotificationClosed
  bool unavailable_reported = false;

  explicit NotifierState(NotifierOptions given) : options(std::move(given)) {}
  ~NotifierState() {
    if (bus) {
      for (const guint subscription : subscriptions)
        if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_object_unref(bus);
    }
    g_object_unref(cancellable);
  }
  NotifierState(const NotifierState&) = delete;
  NotifierState& operator=(const NotifierState&) = delete;
};

using StateRef = std::shared_ptr<NotifierState>;

// Says once that notifications cannot be shown, until one is shown again.
void report_unavailable(NotifierState& state, const char* why) {
  if (std::exchange(state.unavailable_reported, true)) return;
  log_warn("Desktop notifications are unavailable: {}", why);
}

void send_waiting(const StateRef& state);

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  const StateRef state = std::move(*static_cast<StateRef*>(data));
  delete static_cast<StateRef*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  state->in_flight = false;
  std::optional<NotificationAction> action = std::exchange(state->in_flight_action, std::nullopt);
  if (reply) {
    g_variant_get(reply, "(u)", &state->shown_id);
    g_variant_unref(reply);
    state->shown_action = std::move(action);
    state->unavailable_reported = false;
  } else {
    report_unavailable(*state, error ? error->message : "no answer");
    g_clear_error(&error);
  }
  send_waiting(state);
}

void send_waiting(const StateRef& state) {
  if (state->in_flight || !state->bus || !state->waiting) return;
  Notification notification = std::move(*state->waiting);
  state->waiting.reset();
  state->in_flight = true;
  state->in_flight_action = std::move(notification.action);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (state->in_flight_action) {
    g_variant_builder_add(&actions, "s", kActionKey);
    g_variant_builder_add(&actions, "s", state->in_flight_action->label.c_str());
  }

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!state->options.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(state->options.desktop_entry.c_str()));
  // The text is the summary, which servers show as plain text: the body is
  // markup to those that support it, and the text must arrive as it stands.
  GVariant* parameters = g_variant_new("(susss@asa{sv}i)", state->options.app_name.c_str(), state->shown_id,
                                       state->options.icon_name.c_str(), notification.text.c_str(), "",
                                       g_variant_builder_end(&actions), &hints, kServerDefaultExpiry);
  g_dbus_connection_call(state->bus, kService, kPath, kService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, state->cancellable, &on_notified,
                         new StateRef(state));
}

// The server's signals about the notification shown last: its button
// pressed (the action runs, once), or the notification gone.
void on_server_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                      GVariant* parameters, gpointer data) {
  const StateRef state = static_cast<std::weak_ptr<NotifierState>*>(data)->lock();
  if (!state || g_cancellable_is_cancelled(state->cancellable)) return;
  guint32 id = 0;
  const char* key = "";
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(parameters, "(u&s)", &id, &key);
    if (id != state->shown_id || g_strcmp0(key, kActionKey) != 0 || !state->shown_action) return;
    const NotificationAction action = std::move(*state->shown_action);
    state->shown_action.reset();
    if (action.pressed) action.pressed();
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (id == state->shown_id) state->shown_action.reset();
  }
}

void subscribe_to_presses(const StateRef& state) {
  const char* signals[] = {"ActionInvoked", "NotificationClosed"};
  for (std::size_t i = 0; i < state->subscriptions.size(); ++i) {
    state->subscriptions[i] = g_dbus_connection_signal_subscribe(
        state->bus, kService, kService, signals[i], kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &on_server_signal, new std::weak_ptr<NotifierState>(state),
        [](gpointer data) { delete static_cast<std::weak_ptr<NotifierState>*>(data); });
  }
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  const StateRef state = std::move(*static_cast<StateRef*>(data));
  delete static_cast<StateRef*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  if (!bus) {
    state->no_bus = true;
    state->waiting.reset();
    report_unavailable(*state, error ? error->message : "no session bus");
    g_clear_error(&error);
    return;
  }
  state->bus = bus;
  subscribe_to_presses(state);
  send_waiting(state);
}

class GdbusNotifier final : public DesktopNotifier {
 public:
  explicit GdbusNotifier(NotifierOptions options)
      : m_state(std::make_shared<NotifierState>(std::move(options))) {
    // Asked for here, answered on the main loop: finding the bus may mean
    // starting one, which must not hold up start-up.
    g_bus_get(G_BUS_TYPE_SESSION, m_state->cancellable, &on_bus, new StateRef(m_state));
  }

  ~GdbusNotifier() override { g_cancellable_cancel(m_state->cancellable); }
  GdbusNotifier(const GdbusNotifier&) = delete;
  GdbusNotifier& operator=(const GdbusNotifier&) = delete;

  void show(Notification notification) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(m_main, "DesktopNotifier::show");
    if (m_state->no_bus) return;
    // One that waits would be replaced at once anyway: only the latest is kept.
    m_state->waiting = std::move(notification);
    send_waiting(m_state);
  }

 private:
  const ThreadContext m_main;
  StateRef m_state;
};

}  // namespace

std::unique_ptr<DesktopNotifier> make_gdbus_notifier(NotifierOptions options) {
  return std::make_unique<GdbusNotifier>(std::move(options));
}

}  // namespace velmora
