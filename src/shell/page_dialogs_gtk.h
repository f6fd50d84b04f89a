// The dialogs a page opens: its alert, confirm and prompt, and the folder picker.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.h"
#include "shell/page_channel.h"

namespace velmora {

// A page's alert, confirm or prompt is one of velmora's own dialogs, over
// the page's window.
void use_own_script_dialogs(WebKitWebView* view);

// Asks for a folder, modal over `parent`; `chosen` hears the answer once.
void pick_folder(GtkWidget* parent, const bridge::PickFolder& request, PageHost::FolderChosen chosen);

}  // namespace velmora
