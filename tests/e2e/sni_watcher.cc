// A StatusNotifierWatcher for the tray tests: it owns
// org.kde.StatusNotifierWatcher on the session bus and reports on standard
// output, one line each:
//   ready                 the name is ours
//   registered SERVICE    an item registered (SERVICE as the item gave it)
//   sender SENDER         the unique name of the connection that registered it
//   lost                  the name could not be had (then it exits with 1)
// It ends when its standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

GMainLoop* g_loop = nullptr;
GDBusNodeInfo* g_node = nullptr;
std::vector<std::string> g_items;
int g_status = 0;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_method(GDBusConnection* connection, const char* sender, const char* path, const char* interface,
               const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    g_items.emplace_back(service);
    say(std::string("registered ") + service);
    say(std::string("sender ") + sender);
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                      gpointer) {
  const std::string name = property;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
  }
  // A host is present as far as items are concerned: the test plays it.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  return nullptr;
}

void on_bus(GDBusConnection* connection, const char*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  GError* error = nullptr;
  if (g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", g_node->interfaces[0], &vtable,
                                        nullptr, nullptr, &error) == 0) {
    say(std::string("lost ") + error->message);
    g_clear_error(&error);
    g_status = 1;
    g_main_loop_quit(g_loop);
  }
}

void on_name_acquired(GDBusConnection*, const char*, gpointer) { say("ready"); }

void on_name_lost(GDBusConnection*, const char*, gpointer) {
  say("lost");
  g_status = 1;
  g_main_loop_quit(g_loop);
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  gchar* line = nullptr;
  if ((condition & G_IO_IN) &&
      g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
    g_free(line);
    return TRUE;
  }
  g_main_loop_quit(g_loop);  // standard input closed: the test is gone
  return FALSE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  g_node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (g_node == nullptr) {
    say(std::string("lost ") + error->message);
    return 1;
  }
  g_loop = g_main_loop_new(nullptr, FALSE);
  const unsigned owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                     on_bus, on_name_acquired, on_name_lost, nullptr, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  g_main_loop_run(g_loop);
  g_bus_unown_name(owner);
  g_io_channel_unref(input);
  g_main_loop_unref(g_loop);
  g_dbus_node_info_unref(g_node);
  return g_status;
}
