// The tray icon as a StatusNotifierItem of our own over GDBus. The host's
// Activate call is the left click. The menu is exported over D-Bus (the
// item's Menu), which hosts show themselves; for a host that calls
// ContextMenu instead, the item pops the same menu up on its own.
// Without a watcher on the bus there is no tray yet: the item waits for one.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <vector>

#include "base/log.h"
#include "base/thread_context.h"
#include "shell/app_icon_gtk.h"
#include "shell/tray.h"

namespace velmora {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kMenuPath = "/MenuBar";
// A watcher answers at once; one that hangs must not hold up the start for long.
constexpr int kHostQueryTimeoutMs = 2000;

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// One image as the item carries it: width, height and ARGB32 pixels in
// network byte order (alpha first), not premultiplied.
GVariant* pixmap_of(GdkPixbuf* image) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(image) ? GDK_PIXBUF(g_object_ref(image))
                                                    : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::vector<guchar> argb;
  argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* rgba_pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
      argb.insert(argb.end(), {rgba_pixel[3], rgba_pixel[0], rgba_pixel[1], rgba_pixel[2]});
    }
  }
  g_object_unref(rgba);
  return g_variant_new("(ii@ay)", width, height,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
}

GVariant* pixmaps_of(const std::vector<std::string_view>& pngs) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (GdkPixbuf* image : decode_pngs(pngs)) {
    g_variant_builder_add_value(&builder, pixmap_of(image));
    g_object_unref(image);
  }
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

class SniTray final : public Tray {
 public:
  explicit SniTray(TrayOptions options)
      : m_options(std::move(options)),
        m_icon_name(findable(m_options) ? m_options.icon_name : std::string()),
        m_pixmaps(pixmaps_of(m_options.icon_pngs)) {}

  ~SniTray() override {
    if (m_watch) g_bus_unwatch_name(m_watch);
    // A registration still in flight finds its call cancelled and leaves `this` alone.
    g_cancellable_cancel(m_cancel);
    g_object_unref(m_cancel);
    if (m_connection && m_registration) g_dbus_connection_unregister_object(m_connection, m_registration);
    if (m_menu_server) g_object_unref(m_menu_server);
    if (m_menu) {
      gtk_widget_destroy(m_menu);
      g_object_unref(m_menu);
    }
    g_variant_unref(m_pixmaps);
    if (m_connection) g_object_unref(m_connection);
  }

  // A watcher that a host has told of itself. Asked without starting one.
  bool host_present() override {
    VELMORA_CHECK_RUNS_TASKS_HERE(m_main, "Tray::host_present");
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQueryTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return present;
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
  static bool findable(const TrayOptions& options) {
    if (options.icon_name.empty()) return false;
    if (!options.icon_theme_path.empty()) return true;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    return theme && gtk_icon_theme_has_icon(theme, options.icon_name.c_str());
  }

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
      log_info("Tray icon registered with the tray host");
      return;
    }
    // Cancelled: the tray is gone; nothing of it may be touched.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log_error("Failed to register the tray icon: {}", error->message);
    g_clear_error(&error);
  }

  // The same items twice: exported for hosts that show the menu themselves,
  // and as our own menu for those that ask the item to pop it up.
  void build_menu() {
    m_menu_server = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& item : m_options.menu) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "velmora-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniTray::on_exported_item),
                       this);
      dbusmenu_menuitem_child_append(root, entry);
      g_object_unref(entry);
    }
    dbusmenu_server_set_root(m_menu_server, root);
    g_object_unref(root);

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
    static_cast<SniTray*>(data)->chosen(G_OBJECT(entry));
  }

  static void on_exported_item(DbusmenuMenuitem* entry, guint, gpointer data) {
    static_cast<SniTray*>(data)->chosen(G_OBJECT(entry));
  }

  void chosen(GObject* entry) {
    const auto* id = static_cast<const char*>(g_object_get_data(entry, "velmora-id"));
    if (!m_options.on_menu || !id) return;
    try {
      m_options.on_menu(id);
    } catch (...) {
      log_error("tray menu item {} failed", id);
    }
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
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(self->m_icon_name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(self->m_options.icon_theme_path.c_str());
    if (name == "IconPixmap") return g_variant_ref(self->m_pixmaps);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", self->m_icon_name.c_str(), no_pixmaps(),
                           self->m_options.tooltip.c_str(), "");
    }
    return nullptr;
  }

  const ThreadContext m_main;
  TrayOptions m_options;
  std::string m_icon_name;  // what IconName says: empty when no host could find it
  GDBusConnection* m_connection = nullptr;
  GCancellable* m_cancel = g_cancellable_new();
  unsigned m_registration = 0;
  unsigned m_watch = 0;
  GtkWidget* m_menu = nullptr;
  DbusmenuServer* m_menu_server = nullptr;
  GVariant* m_pixmaps;  // IconPixmap, made once
};

}  // namespace

Result<std::unique_ptr<Tray>> make_sni_tray(TrayOptions options) {
  auto tray = std::make_unique<SniTray>(std::move(options));
  VELMORA_TRY(tray->start());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace velmora
