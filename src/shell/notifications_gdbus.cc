// Desktop notifications over GDBus. Every call is asynchronous and answered
// on the main loop: a missing, slow or hung server never holds the program.
// One Notify is in flight at a time, so each new notification can name the
// one before it (replaces_id) and the server shows one at a time.
#include <gio/gio.h>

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

// What the pending calls share with the notifier; a call that ends after the
// notifier is gone finds it cancelled.
struct NotifierState {
  NotifierOptions options;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  bool no_bus = false;
  bool in_flight = false;
  std::optional<std::string> waiting;
  guint32 shown_id = 0;  // the server's id of the last notification shown
  bool unavailable_reported = false;

  explicit NotifierState(NotifierOptions given) : options(std::move(given)) {}
  ~NotifierState() {
    if (bus) g_object_unref(bus);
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
  if (reply) {
    g_variant_get(reply, "(u)", &state->shown_id);
    g_variant_unref(reply);
    state->unavailable_reported = false;
  } else {
    report_unavailable(*state, error ? error->message : "no answer");
    g_clear_error(&error);
  }
  send_waiting(state);
}

void send_waiting(const StateRef& state) {
  if (state->in_flight || !state->bus || !state->waiting) return;
  const std::string text = std::move(*state->waiting);
  state->waiting.reset();
  state->in_flight = true;

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!state->options.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(state->options.desktop_entry.c_str()));
  // The text is the summary, which servers show as plain text: the body is
  // markup to those that support it, and the text must arrive as it stands.
  GVariant* parameters = g_variant_new("(susss@asa{sv}i)", state->options.app_name.c_str(), state->shown_id,
                                       state->options.icon_name.c_str(), text.c_str(), "",
                                       g_variant_new_strv(nullptr, 0), &hints, kServerDefaultExpiry);
  g_dbus_connection_call(state->bus, kService, kPath, kService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, state->cancellable, &on_notified,
                         new StateRef(state));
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

  void show(const std::string& text) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(m_main, "DesktopNotifier::show");
    if (m_state->no_bus) return;
    // One that waits would be replaced at once anyway: only the latest is kept.
    m_state->waiting = text;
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
