/*
 * Puts a page's script dialogs and its folder picker into GTK. The view's script-dialog signal
 * opens a modal message dialog; its response handler writes the answer into the WebKit request,
 * and its destroy handler closes and releases the request, so the request is finished once
 * whichever way the dialog ends. The folder picker uses a native file chooser and passes the
 * chosen path, or nothing, to the caller's callback.
 */
#include "shell/page_dialogs_gtk.h"

#include <optional>
#include <string>
#include <utility>

namespace velmora {

namespace {

// A page's alert, confirm or prompt is one of velmora's own dialogs: modal
// over the page's window, the page's text as it is, its answer back to the
// page when the dialog goes (closing it is a Cancel).
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  // Other kinds, such as a before-unload confirmation, get FALSE and are left to WebKit's own
  // handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM &&
      type != WEBKIT_SCRIPT_DIALOG_PROMPT)
    return FALSE;
  // The message goes in through %s so the page's text is never read as a format string;
  // DESTROY_WITH_PARENT makes the dialog go with the page's window, which still runs its destroy
  // handler.
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))),
                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                             type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                             "%s", webkit_script_dialog_get_message(request));
  gtk_window_set_title(GTK_WINDOW(dialog), "velmora");
  // Enter means OK, and the OK button holds the focus unless a prompt's entry takes it below.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* focus = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(request));
    // Enter in the entry triggers the default response, OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    // Kept on the dialog under this key so the response handler, which is given only the dialog,
    // can read the entry.
    g_object_set_data(G_OBJECT(dialog), "velmora-entry", entry);
    focus = entry;
  }
  gtk_widget_grab_focus(focus);
  // The request lives until the dialog is gone, however it goes (answered,
  // closed, or with the page's window).
  webkit_script_dialog_ref(request);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
                     auto* request = static_cast<WebKitScriptDialog*>(data);
                     // Any response but OK, including closing the dialog, counts as Cancel.
                     const bool ok = response == GTK_RESPONSE_OK;
                     const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
                     if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       webkit_script_dialog_confirm_set_confirmed(request, ok);
                     } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) {
                       auto* entry =
                           static_cast<GtkEntry*>(g_object_get_data(G_OBJECT(shown), "velmora-entry"));
                       webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(entry));
                     }
                     // Destroying the dialog runs its destroy handler, which finishes the request.
                     gtk_widget_destroy(GTK_WIDGET(shown));
                   }),
                   request);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* request = static_cast<WebKitScriptDialog*>(data);
                     // Closing the request hands the answer back to the page; the unref balances
                     // the ref taken before the handlers were connected.
                     webkit_script_dialog_close(request);
                     webkit_script_dialog_unref(request);
                   }),
                   request);
  gtk_widget_show_all(dialog);
  // TRUE marks the request handled, so WebKit shows no dialog of its own.
  return TRUE;
}

}  // namespace

void use_own_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(&on_script_dialog), nullptr);
}

void pick_folder(GtkWidget* parent, const bridge::PickFolder& request, PageHost::FolderChosen chosen) {
  // An empty title falls back to a fixed one.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.empty() ? "Choose a folder" : request.title.c_str(), GTK_WINDOW(parent),
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (!request.default_path.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.default_path.c_str());
  // The callback is moved to the heap and owned by the signal handler; the destroy notify deletes
  // it when the handler goes with the chooser.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        std::optional<std::string> folder;
        if (response == GTK_RESPONSE_ACCEPT) {
          // Cancel, or an accepted chooser with no file name, leaves folder empty; the path is
          // copied before g_free.
          if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder = path;
            g_free(path);
          }
        }
        (*static_cast<PageHost::FolderChosen*>(data))(std::move(folder));
        // Drops the reference from gtk_file_chooser_native_new once the answer has been given.
        g_object_unref(dialog);
      }),
      new PageHost::FolderChosen(std::move(chosen)),
      [](gpointer data, GClosure*) { delete static_cast<PageHost::FolderChosen*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace velmora
