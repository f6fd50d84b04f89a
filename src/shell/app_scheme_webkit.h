// The application's own pages: served from the program under velmora://app/,
// and kept there (a link to the web opens in the browser instead).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace velmora {

// The address of `page` ("index.html") under the application's origin.
std::string app_page_uri(std::string_view page);

// Serves the scheme in `context` from `assets`, which outlives the context.
void register_app_scheme(WebKitWebContext* context, const AssetLookup& assets);

// Keeps `view` on the application's pages.
void keep_in_app(WebKitWebView* view);

}  // namespace velmora
