// The tray icon as a StatusNotifierItem of our own over GDBus. The host's
// Activate call is the left click; its ContextMenu call pops our menu up.
// Without a watcher on the bus there is no tray yet: the item waits for one.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "base/log.h"
#include "shell/tray.h"

namespace velmora {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

class SniTray final : public Tray {
 public:
  explicit SniTray(TrayOptions options) : m_options(std::move(options)) {}

  ~SniTray() override {
    if (m_watch) g_bus_unwatch_name(m_watch);
    // A registration still in flight finds its call cancelled and leaves `this` alone.
    g_cancellable_cancel(m_cancel);
    g_object_unref(m_cancel);
    if (m_connection && m_registration) g_dbus_connection_unregister_object(m_connection, m_registration);
    if (m_menu) {
      gtk_widget_destroy(m_menu);
      g_object_unref(m_menu);
    }
    if (m_connection) g_object_unref(m_connection);
  }

  Result<void> start() {
    GError* error = nullptr;
    m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!m_connection) return take(error, "no session bus");

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return take(error, "bad item description");
    static const GDBusInterfaceVTable vtable = {&SniTray::on_method, &SniTray::on_property, nullptr, {}};
    m_registration = g_dbus_connection_register_object(m_connection, kItemPath, node->interfaces[0], &vtable,
                                                       this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!m_registration) return take(error, "could not export the item");
    build_menu();

    // The item stays exported for the whole run; each watcher that takes the
    // name (the first one, or one restarted with its host) is told of it.
    m_watch = g_bus_watch_name_on_connection(m_connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &SniTray::on_watcher_appeared, nullptr, this, nullptr);
    return success();
  }

 private:
  static Error take(GError* error, const char* fallback) {
    Error result{error ? error->message : fallback};
    g_clear_error(&error);
    return result;
  }

  // The connection's unique name serves as the item's address: it exists
  // already, so the watcher can reach the item the moment it is told. The call
  // is asynchronous: a watcher may read our properties before it answers.
  static void on_watcher_appeared(GDBusConnection* connection, const char*, const char*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, self->m_cancel, &SniTray::on_registered, nullptr);
  }

  static void on_registered(GObject* connection, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    // Cancelled: the tray is gone; nothing of it may be touched.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log_error("Failed to register the tray icon: {}", error->message);
    g_clear_error(&error);
  }

  void build_menu() {
    m_menu = gtk_menu_new();
    g_object_ref_sink(m_menu);
    for (const auto& item : m_options.menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "velmora-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&SniTray::on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), entry);
    }
    gtk_widget_show_all(m_menu);
  }

  static void on_item(GtkMenuItem* entry, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "velmora-id"));
    if (self->m_options.on_menu && id) self->m_options.on_menu(id);
  }

  // The host asks over D-Bus, so no pointer event of ours triggers the menu:
  // it opens at the screen point the host names.
  void pop_menu_up(GVariant* parameters) {
    gint32 x = 0;
    gint32 y = 0;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)")))
      g_variant_get(parameters, "(ii)", &x, &y);
    GdkWindow* root = gdk_get_default_root_window();
    const gint scale = root ? gdk_window_get_scale_factor(root) : 1;
    const GdkRectangle point{x / scale, y / scale, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(m_menu), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
  }

  void icon_event(TrayIconEvent::Button button) {
    if (!m_options.on_icon) return;
    // The host reports a finished click: the press, then the release.
    m_options.on_icon({TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Down});
    m_options.on_icon({TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Up});
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string_view name = method;
    try {
      if (name == "Activate") {
        self->icon_event(TrayIconEvent::Button::Left);
      } else if (name == "SecondaryActivate") {
        self->icon_event(TrayIconEvent::Button::Middle);
      } else if (name == "ContextMenu") {
        if (self->m_options.on_icon)
          self->m_options.on_icon(
              {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::ButtonState::Down});
        self->pop_menu_up(parameters);
      }
    } catch (...) {
      log_error("tray event failed");
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                               GError**, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->m_options.id.c_str());
    if (name == "Title") return g_variant_new_string("velmora");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "IconName") return g_variant_new_string(self->m_options.icon_name.c_str());
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", self->m_options.icon_name.c_str(),
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->m_options.tooltip.c_str(), "");
    }
    return nullptr;
  }

  TrayOptions m_options;
  GDBusConnection* m_connection = nullptr;
  GCancellable* m_cancel = g_cancellable_new();
  unsigned m_registration = 0;
  unsigned m_watch = 0;
  GtkWidget* m_menu = nullptr;
};

}  // namespace

Result<std::unique_ptr<Tray>> make_sni_tray(TrayOptions options) {
  auto tray = std::make_unique<SniTray>(std::move(options));
  VELMORA_TRY(tray->start());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace velmora
