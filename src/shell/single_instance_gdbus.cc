// The one-instance guard over GDBus: the name is asked for and the owner
// called synchronously, before the main loop exists; Activate calls to the
// owner are then answered on the main loop.
#include <gio/gio.h>

#include <algorithm>

#include "base/log.h"
#include "base/thread_context.h"
#include "shell/single_instance.h"

namespace velmora {

namespace {

constexpr const char* kApplicationInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg name="platform_data" type="a{sv}" direction="in"/></method>
  </interface>
</node>)XML";

// RequestName's flag and answers (the bus daemon's own numbers).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// The owner may still be starting (its loop not yet running); this bounds a hung one.
constexpr int kActivateTimeoutMs = 20000;
// An owner that ends between our two calls frees the name: ask again, a few times.
constexpr int kAttempts = 3;

// The object path of a well-known name, as the application convention has it.
std::string object_path_for(std::string name) {
  std::replace(name.begin(), name.end(), '.', '/');
  return "/" + name;
}

Error take(GError* error, std::string_view what) {
  Error result = fail("{}: {}", what, error ? error->message : "unknown error");
  g_clear_error(&error);
  return result;
}

class GdbusInstance final : public SingleInstance {
 public:
  GdbusInstance(GDBusConnection* bus, std::string name) : m_bus(bus), m_name(std::move(name)) {}

  // The name goes before the program's long tear-down ends, so a new start
  // is not left waiting for an owner that no longer answers.
  ~GdbusInstance() override {
    if (m_object) g_dbus_connection_unregister_object(m_bus, m_object);
    if (m_owned) {
      GVariant* reply = g_dbus_connection_call_sync(
          m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", m_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
          nullptr);
      if (reply) g_variant_unref(reply);
    }
    g_object_unref(m_bus);
  }
  GdbusInstance(const GdbusInstance&) = delete;
  GdbusInstance& operator=(const GdbusInstance&) = delete;

  void on_activate(std::function<void()> handler) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(m_main, "SingleInstance::on_activate");
    m_handler = std::move(handler);
    if (m_pending) {
      m_pending = false;
      activate();
    }
  }

  // Before the name is ours, so that whoever finds the name finds the object.
  Result<void> export_object() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return take(error, "bad application description");
    static const GDBusInterfaceVTable vtable = {&GdbusInstance::on_method, nullptr, nullptr, {}};
    m_object = g_dbus_connection_register_object(m_bus, object_path_for(m_name).c_str(), node->interfaces[0],
                                                 &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!m_object) return take(error, "cannot export the application object");
    return success();
  }

  // True when the name is ours now, false when another connection has it.
  Result<bool> request_name() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", m_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (!reply) return take(error, fmt::format("cannot ask for the name {}", m_name));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    m_owned = answer == kPrimaryOwner || answer == kAlreadyOwner;
    return m_owned;
  }

  // Asks the owner to show itself. False when the owner was gone by then.
  Result<bool> activate_owner() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, m_name.c_str(), object_path_for(m_name).c_str(), kApplicationInterface, "Activate",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return true;
    }
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      g_clear_error(&error);
      return false;
    }
    return take(error, "velmora already runs but did not answer");
  }

 private:
  void activate() {
    try {
      m_handler();
    } catch (...) {
      log_error("showing velmora for another start failed");
    }
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<GdbusInstance*>(data);
    // Answered first: the other start only needs to know it was heard.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->m_handler)
      self->activate();
    else
      self->m_pending = true;
  }

  const ThreadContext m_main;
  GDBusConnection* m_bus;
  const std::string m_name;
  unsigned m_object = 0;
  bool m_owned = false;
  bool m_pending = false;
  std::function<void()> m_handler;
};

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::string& bus_name, bool started_at_login) {
  GError* error = nullptr;
  using Outcome = InstanceClaim::Outcome;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return InstanceClaim{Outcome::Unguarded, nullptr, take(error, "no session bus").message};
  auto instance = std::make_unique<GdbusInstance>(bus, bus_name);
  if (auto exported = instance->export_object(); !exported)
    return InstanceClaim{Outcome::Unguarded, nullptr, exported.error()};

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto owned = instance->request_name();
    if (!owned) return InstanceClaim{Outcome::Unguarded, nullptr, owned.error()};
    if (*owned) return InstanceClaim{Outcome::Primary, std::move(instance), {}};
    if (started_at_login) return InstanceClaim{Outcome::HandedOver, nullptr, {}};
    VELMORA_ASSIGN_OR_RETURN(const bool told, instance->activate_owner());
    if (told) return InstanceClaim{Outcome::HandedOver, nullptr, {}};
  }
  return fail("the name {} is taken, but its owner keeps ending", bus_name);
}

}  // namespace velmora
