// Watches the session bus for desktop notifications, for the notification
// tests: every Notify call and the answer it gets, one JSON object a line on
// standard output:
//   {"ready":true}                                           monitoring
//   {"call":{"sender":..,"serial":..,"app_name":..,"replaces_id":..,"icon":..,
//            "summary":..,"body":..,"actions":[..],"desktop_entry":..,
//            "expire_timeout":..}}
//   {"reply":{"sender":..,"serial":..,"id":..}}              the call's answer
//   {"error":{"sender":..,"serial":..,"name":..}}            the call failed
//   {"holding":true} / {"released":true} / {"lost":true}
// "sender" and "serial" are the calling connection's and the call's, so an
// answer is paired with its call. On standard input, "hold" owns
// org.freedesktop.Notifications and leaves every Notify unanswered (a hung
// server); "release" answers those with an error and gives the name up. It
// ends when its standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The bus name that hold() requests and release() gives back; the monitor's match rule uses the
// same interface name.
constexpr const char* kName = "org.freedesktop.Notifications";
// Serialises say(): both GDBus's worker thread (through the filters) and the main loop's thread
// print lines.
std::mutex g_output;
GMainLoop* g_loop = nullptr;
// A private connection that becomes a monitor, so after BecomeMonitor it only receives.
GDBusConnection* g_monitor = nullptr;
// The shared session connection: it owns the name while held and sends the error replies in
// release().
GDBusConnection* g_server = nullptr;
// Changed only on the main loop's thread by hold() and release(); it tells release() whether the
// name must be given up.
bool g_holding = false;
std::mutex g_held_mutex;
// Filled on the worker thread and emptied on the main thread, hence g_held_mutex; the vector owns
// each message's reference until release() drops it.
std::vector<GDBusMessage*> g_held;  // the Notify calls a hung server took
// The Notify calls still waiting for their answer, by sender and serial.
std::set<std::pair<std::string, guint32>> g_pending;

// Writes a whole line and flushes it, so a reader on the pipe gets each JSON object as soon as it
// is printed.
void say(const std::string& line) {
  const std::lock_guard lock(g_output);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The fields shared by call, reply and error lines, without braces, so each caller wraps them in
// its own object.
std::string origin(const char* sender, guint32 serial) {
  return "\"sender\":" + quoted(sender) + ",\"serial\":" + std::to_string(serial);
}

void note_call(GDBusMessage* message) {
  GVariant* body = g_dbus_message_get_body(message);
  // Only a body with Notify's exact signature is read; anything else is skipped and never recorded
  // as pending.
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) return;
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
  guint32 replaces = 0;
  gint32 expire = 0;
  GVariant* hints = nullptr;
  GVariant* actions = nullptr;
  // The & formats borrow strings from the body; the @ formats return new references to actions and
  // hints, which are released after use.
  g_variant_get(body, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &text, &actions, &hints,
                &expire);
  std::string listed;
  gsize count = 0;
  // Only the pointer array is freed below; the strings belong to the variant.
  const gchar** strings = g_variant_get_strv(actions, &count);
  for (gsize i = 0; i < count; ++i) listed += (i ? "," : "") + quoted(strings[i]);
  g_free(strings);
  g_variant_unref(actions);
  const char* entry = nullptr;
  // A missing desktop-entry hint, or one that is not a string, is printed as "".
  if (!g_variant_lookup(hints, "desktop-entry", "&s", &entry)) entry = "";
  const char* sender = g_dbus_message_get_sender(message);
  const guint32 serial = g_dbus_message_get_serial(message);
  // The key is the caller's unique name and the call's serial, which the answer carries as its
  // destination and reply serial.
  g_pending.emplace(sender ? sender : "", serial);
  say("{\"call\":{" + origin(sender, serial) + ",\"app_name\":" + quoted(app) +
      ",\"replaces_id\":" + std::to_string(replaces) + ",\"icon\":" + quoted(icon) +
      ",\"summary\":" + quoted(summary) + ",\"body\":" + quoted(text) + ",\"actions\":[" + listed + "]" +
      ",\"desktop_entry\":" + quoted(entry) + ",\"expire_timeout\":" + std::to_string(expire) + "}}");
  g_variant_unref(hints);
}

void note_answer(GDBusMessage* message) {
  const char* caller = g_dbus_message_get_destination(message);
  const guint32 serial = g_dbus_message_get_reply_serial(message);
  // The match rules deliver every return and error on the bus; only answers to a recorded Notify
  // pass here, and erasing makes a second answer to the same call print nothing.
  if (g_pending.erase({caller ? caller : "", serial}) == 0) return;
  if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR) {
    say("{\"error\":{" + origin(caller, serial) +
        ",\"name\":" + quoted(g_dbus_message_get_error_name(message)) + "}}");
    return;
  }
  guint32 id = 0;
  GVariant* body = g_dbus_message_get_body(message);
  // A reply body that is not a single uint is printed with id 0.
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) g_variant_get(body, "(u)", &id);
  say("{\"reply\":{" + origin(caller, serial) + ",\"id\":" + std::to_string(id) + "}}");
}

// On GDBus's worker thread. A monitor must never send: everything it is
// shown is dropped here, only the answer to its own BecomeMonitor goes on.
GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming) return message;
  const auto type = g_dbus_message_get_message_type(message);
  const char* destination = g_dbus_message_get_destination(message);
  // Returns and errors addressed to this connection answer its own BecomeMonitor call and must
  // reach the waiting call_sync; everything else monitored is consumed.
  if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) && destination &&
      g_strcmp0(destination, g_dbus_connection_get_unique_name(connection)) == 0)
    return message;
  if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0)
    note_call(message);
  else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)
    note_answer(message);
  // The filter owns the message; dropping it and returning nullptr stops GDBus from dispatching it
  // further.
  g_object_unref(message);
  return nullptr;
}

bool start_monitoring() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  // A separate connection opened by address rather than the shared bus, because BecomeMonitor
  // makes the connection receive-only.
  g_monitor = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (g_monitor == nullptr) {
    say("{\"lost\":" + quoted(error->message) + "}");
    g_clear_error(&error);
    return false;
  }
  // The filter is installed before BecomeMonitor, so no monitored message arrives before
  // on_message can see it.
  g_dbus_connection_add_filter(g_monitor, on_message, nullptr, nullptr);
  // Replies cannot be matched by interface, so all method returns and errors are monitored and
  // note_answer narrows them to Notify's.
  const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                          "type='method_return'", "type='error'", nullptr};
  GVariant* reply = g_dbus_connection_call_sync(g_monitor, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                g_variant_new("(^asu)", rules, 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    say("{\"lost\":" + quoted(error->message) + "}");
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// On GDBus's worker thread: while the name is held, a Notify never reaches
// the dispatch that would answer it.
GDBusMessage* on_server_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Every incoming Notify on the shared connection is kept with the filter's reference and never
  // dispatched, so it receives no answer until release().
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_member(message), "Notify") != 0)
    return message;
  const std::lock_guard lock(g_held_mutex);
  g_held.push_back(message);
  return nullptr;
}

guint32 name_request(const char* method) {
  GVariant* parameters =
      g_strcmp0(method, "RequestName") == 0 ? g_variant_new("(su)", kName, 4u) : g_variant_new("(s)", kName);
  GVariant* reply = g_dbus_connection_call_sync(
      g_server, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  return answer;
}

void hold() {
  // A second "hold" before a "release" does nothing.
  if (std::exchange(g_holding, true)) return;
  say(name_request("RequestName") == 1 ? "{\"holding\":true}" : "{\"lost\":\"the name is taken\"}");
}

void release() {
  std::vector<GDBusMessage*> held;
  {
    const std::lock_guard lock(g_held_mutex);
    // Swapping the list out under the lock lets the worker thread keep appending while the errors
    // are sent without the lock.
    held.swap(g_held);
  }
  for (GDBusMessage* call : held) {
    GDBusMessage* error =
        g_dbus_message_new_method_error_literal(call, "org.freedesktop.DBus.Error.Failed", "released");
    g_dbus_connection_send_message(g_server, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(error);
    g_object_unref(call);
  }
  // The name is released, and "released" printed, only when hold() had run; the held calls above
  // are answered either way.
  if (!std::exchange(g_holding, false)) return;
  name_request("ReleaseName");
  say("{\"released\":true}");
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  gchar* line = nullptr;
  if ((condition & G_IO_IN) &&
      g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
    const std::string command = g_strstrip(line);
    g_free(line);
    if (command == "hold") hold();
    if (command == "release") release();
    return TRUE;
  }
  // Reached on hang-up, error, end of file or a failed read; returning FALSE also removes the
  // watch.
  g_main_loop_quit(g_loop);  // standard input closed: the test is gone
  return FALSE;
}

}  // namespace

int main() {
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_server = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Monitoring starts before the server filter is added; either failing ends the program with
  // status 1.
  if (g_server == nullptr || !start_monitoring()) return 1;
  g_dbus_connection_add_filter(g_server, on_server_message, nullptr, nullptr);
  // Printed only after both filters are installed, so a test may send notifications once it reads
  // this line.
  say("{\"ready\":true}");
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  g_main_loop_run(g_loop);
  // Answers any calls still held and gives the name back before the connections are dropped.
  release();
  g_io_channel_unref(input);
  g_object_unref(g_monitor);
  g_object_unref(g_server);
  g_main_loop_unref(g_loop);
  return 0;
}
