// The floor that velmora's figures are held against: one GTK window holding
// one WebKit web view, and nothing else.
//
//   bare_webview [--maximize] [--title TEXT] [--page FILE]
//
// Shows a trivial inline page, or the HTML of FILE (its relative links resolve
// beside it). Prints "painted" on standard output once the page's first frame
// has been drawn: a timer set in the first animation-frame callback after the
// document was parsed has run, which is how velmora's main page reports its
// own first paint. What the page posts to its "report" handler is printed as
// "report TEXT" lines. Runs until the window is closed or SIGTERM/SIGINT arrives.
// The environment is WebKit's to read (WEBKIT_DISABLE_COMPOSITING_MODE, ...).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kInlinePage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>A bare web view.</p></body></html>";

static const char kReportPaint[] =
    "requestAnimationFrame(() => setTimeout(() => "
    "window.webkit.messageHandlers.painted.postMessage(''), 0));";

static void on_painted(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
  (void)result;
  (void)data;
  // Once: a page that reloads does not count again.
  g_signal_handlers_disconnect_by_func(content, on_painted, NULL);
  puts("painted");
  fflush(stdout);
}

// A page's figures: each text posted to window.webkit.messageHandlers.report
// goes to standard output as one line "report TEXT".
static void on_report(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
  (void)content;
  (void)data;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  printf("report %s\n", text);
  fflush(stdout);
  g_free(text);
}

static gboolean on_stop(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static int usage(void) {
  fputs("usage: bare_webview [--maximize] [--title TEXT] [--page FILE]\n", stderr);
  return 2;
}

int main(int argc, char** argv) {
  gboolean maximize = FALSE;
  const char* title = "bare webview";
  const char* page_file = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--maximize") == 0) {
      maximize = TRUE;
    } else if (strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      title = argv[++i];
    } else if (strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
      page_file = argv[++i];
    } else {
      return usage();
    }
  }

  char* html = NULL;
  char* base_uri = NULL;
  if (page_file) {
    GError* error = NULL;
    if (!g_file_get_contents(page_file, &html, NULL, &error)) {
      fprintf(stderr, "bare_webview: %s\n", error->message);
      g_error_free(error);
      return 1;
    }
    GFile* file = g_file_new_for_commandline_arg(page_file);
    base_uri = g_file_get_uri(file);
    g_object_unref(file);
  }

  if (!gtk_init_check(&argc, &argv)) {
    fputs("bare_webview: cannot open the display\n", stderr);
    return 1;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  g_signal_connect(content, "script-message-received::report", G_CALLBACK(on_report), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "report");
  WebKitUserScript* report = webkit_user_script_new(kReportPaint, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
  webkit_user_content_manager_add_script(content, report);
  webkit_user_script_unref(report);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  if (page_file) {
    // A page from a file may load the modules and style sheets beside it.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, html ? html : kInlinePage, base_uri);
  if (maximize) gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);

  g_unix_signal_add(SIGTERM, on_stop, NULL);
  g_unix_signal_add(SIGINT, on_stop, NULL);
  gtk_main();
  g_free(html);
  g_free(base_uri);
  return 0;
}
