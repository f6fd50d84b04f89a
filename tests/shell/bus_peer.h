// Another program on the private session bus, as far as a test needs one: a
// connection of its own, served on a thread of its own (so calls the test's
// main thread makes synchronously are answered), that owns a name and answers
// the methods of one interface with an empty reply, noting each call, unless
// a handler of the test's takes the call (on the peer's thread).
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class BusPeer {
 public:
  // True when it answered the call, or keeps it to answer later.
  using Handler = std::function<bool(const char* method, GVariant* parameters, GDBusMethodInvocation*)>;

  // `xml` describes the interface exported at `path`; empty: nothing exported.
  BusPeer(std::string name, std::string path, std::string xml, Handler handler = nullptr)
      : m_name(std::move(name)),
        m_path(std::move(path)),
        m_xml(std::move(xml)),
        m_handler(std::move(handler)) {
    m_thread = std::thread([this] { run(); });
    while (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Closes the connection, so the bus frees the name at once.
  ~BusPeer() {
    g_main_loop_quit(m_loop);
    m_thread.join();
  }

  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  bool owns_name() const { return m_owned; }

  // "Method" or "Method ARG" for a call whose one argument is a string.
  std::vector<std::string> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  GDBusConnection* connection() { return m_connection; }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    m_loop = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    m_connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!m_xml.empty()) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(m_xml.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {&BusPeer::on_method, nullptr, nullptr, {}};
      g_dbus_connection_register_object(m_connection, m_path.c_str(), node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", m_name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      m_owned = answer == 1;
      g_variant_unref(reply);
    }
    m_ready = true;
    g_main_loop_run(m_loop);
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BusPeer*>(data);
    if (self->m_handler && self->m_handler(method, parameters, invocation)) return;
    std::string call = method;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
      const char* argument = nullptr;
      g_variant_get(parameters, "(&s)", &argument);
      call += std::string(" ") + argument;
    }
    {
      std::lock_guard lock(self->m_mutex);
      self->m_calls.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  const std::string m_name;
  const std::string m_path;
  const std::string m_xml;
  const Handler m_handler;
  std::thread m_thread;
  std::atomic<bool> m_ready{false};
  std::atomic<bool> m_owned{false};
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_connection = nullptr;
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

}  // namespace velmora::testing
