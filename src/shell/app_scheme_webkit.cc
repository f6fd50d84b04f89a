#include "shell/app_scheme_webkit.h"

#include <libsoup/soup.h>

#include "base/log.h"

namespace velmora {

namespace {

constexpr const char* kScheme = "velmora";
constexpr std::string_view kOrigin = "velmora://app/";

bool is_web_url(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

void open_in_browser(const char* uri) {
  // Without what the pages' web process is told (make_gtk_shell): a browser
  // keeps its compiled scripts.
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_unsetenv(context, "JSC_useJIT");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, context, &error)) {
    log_error("Failed to open link: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  g_object_unref(context);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto asset = (*static_cast<const AssetLookup*>(data))(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  const std::string mime(asset->mime_type);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The page's fetch() sees only real headers, so the type goes there as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  // The files are built into the program and never change while it runs: a
  // page takes what it preloaded instead of asking again. (The website data
  // is ephemeral, so nothing of it reaches the disk.)
  soup_message_headers_replace(headers, "Cache-Control", "max-age=31536000, immutable");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(kOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Pages never leave the application: links to the web open in the browser.
  if (is_web_url(target) && webkit_navigation_action_is_user_gesture(action)) open_in_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

std::string app_page_uri(std::string_view page) { return std::string(kOrigin) + std::string(page); }

void register_app_scheme(WebKitWebContext* context, const AssetLookup& assets) {
  webkit_web_context_register_uri_scheme(context, kScheme, &serve_asset, const_cast<AssetLookup*>(&assets),
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void keep_in_app(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
}

}  // namespace velmora
