/*
 * Switches on the desktop's accessibility status through the Properties interface of org.a11y.Bus
 * on the session bus, and records in m_changed only the properties this object itself turned on,
 * so it can turn those off again. apply runs for each request and returns that record; the
 * destructor calls it with announce off and nothing inherited to put every recorded change back.
 * The bus connection is opened only on the first call that has work to do, and a failure is logged
 * once.
 */
#include "desktop/accessibility_status_gdbus.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/log.h"

namespace velmora {

namespace {

// What the status says while an assistive technology is at work. (A screen
// reader also turns on ScreenReaderEnabled, which changes how some programs
// behave for their users; velmora reads fields, it does not speak them.)
constexpr std::array<std::string_view, 1> kAnnounced = {"IsEnabled"};
// Each D-Bus call waits at most one second; with NO_AUTO_START an accessibility bus that is not
// running is not started by these calls.
constexpr int kCallTimeoutMs = 1000;

// nullopt both for a failed call, which also sets problem, and for a value that is not a boolean;
// callers compare with == true or == false, so nullopt matches neither.
std::optional<bool> read_status(GDBusConnection* bus, std::string_view property, std::string& problem) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", std::string(property).c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    problem = error ? error->message : "no reply";
    if (error) g_error_free(error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> result;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) result = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return result;
}

// Succeeds only when the Set call returns a reply; on failure problem holds the D-Bus error
// message.
bool write_status(GDBusConnection* bus, std::string_view property, bool on, std::string& problem) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", std::string(property).c_str(), g_variant_new_boolean(on)),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    problem = error ? error->message : "no reply";
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// With an empty m_changed, apply returns at once; otherwise it writes each recorded property back
// to false before the connection is released.
AccessibilityStatus::~AccessibilityStatus() {
  apply(false, {});
  if (m_bus) g_object_unref(m_bus);
}

// An inherited name not yet recorded is adopted only while the status still reads true. When
// announcing, each property read as false is set true and recorded, and one that is already true
// is left unrecorded, so it is never turned off later. Without announce, each recorded property is
// written false, and only those whose write succeeds leave m_changed; a failed write is tried
// again on the next call.
const std::vector<std::string>& AccessibilityStatus::apply(bool announce,
                                                           const std::vector<std::string>& inherited) {
  const bool takes_over = std::any_of(inherited.begin(), inherited.end(),
                                      [&](const std::string& name) { return !contains(m_changed, name); });
  // Nothing to announce, nothing to undo and nothing new to inherit: no bus connection is opened.
  if (!announce && m_changed.empty() && !takes_over) return m_changed;
  std::string problem;
  if (!m_bus) {
    GError* error = nullptr;
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) {
      problem = error->message;
      g_error_free(error);
    }
  }
  if (m_bus) {
    for (std::string_view name : kAnnounced) {
      if (contains(inherited, name) && !contains(m_changed, name) &&
          read_status(m_bus, name, problem) == true)
        m_changed.emplace_back(name);
    }
    if (announce) {
      for (std::string_view name : kAnnounced) {
        if (contains(m_changed, name)) continue;
        if (read_status(m_bus, name, problem) == false && write_status(m_bus, name, true, problem))
          m_changed.emplace_back(name);
      }
    } else {
      std::erase_if(m_changed,
                    [&](const std::string& name) { return write_status(m_bus, name, false, problem); });
    }
  }
  // Once: a desktop without the accessibility bus would say it on every read.
  if (!problem.empty() && !m_warned) {
    m_warned = true;
    log_warn("accessibility status unavailable: {}", problem);
  }
  return m_changed;
}

}  // namespace velmora
