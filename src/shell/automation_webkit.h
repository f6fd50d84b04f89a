// Driving the pages by WebDriver, in test builds only (VELMORA_TEST_AUTOMATION).
#pragma once

#include <webkit2/webkit2.h>

namespace velmora {

// Lets WebKitWebDriver drive `context` when it started the program; true
// then. The session is given `*first_view`, read when it starts: the main
// window's view, which the other windows share their web process with.
// `first_view` outlives the context.
bool allow_automation(WebKitWebContext* context, WebKitWebView* const* first_view);

}  // namespace velmora
