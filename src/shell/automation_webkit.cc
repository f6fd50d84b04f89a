#include "shell/automation_webkit.h"

#include <cstdlib>

namespace velmora {

#ifdef VELMORA_TEST_AUTOMATION
namespace {

// The session drives the main window's view, which the other windows share
// their web process with; it never gets a view of its own.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  WebKitWebView* first_view = *static_cast<WebKitWebView* const*>(data);
  if (first_view == nullptr) return nullptr;
  if (GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(first_view)); GTK_IS_WINDOW(window))
    gtk_window_present(GTK_WINDOW(window));
  return first_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_view), data);
}

}  // namespace
#endif

// WebKitWebDriver starts the program with the remote-inspector address in the
// environment; only then are the views handed to it, so a test build started
// by hand behaves like a release one.
bool allow_automation([[maybe_unused]] WebKitWebContext* context,
                      [[maybe_unused]] WebKitWebView* const* first_view) {
#ifdef VELMORA_TEST_AUTOMATION
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (inspector == nullptr || *inspector == '\0') return false;
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&on_automation_started),
                   const_cast<WebKitWebView**>(first_view));
  return true;
#else
  return false;
#endif
}

}  // namespace velmora
