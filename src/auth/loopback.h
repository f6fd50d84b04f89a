// The one-shot listener that receives the browser's redirect after the user has
// answered the consent screen. It is bound before the browser opens (its port
// goes into the redirect URI), serves until the callback arrives or the time
// limit passes, and is closed when the wait ends. Used by one sign-in attempt
// on its worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/loopback_server.h"
#include "base/result.h"

namespace velmora {

struct LoopbackListener {
  std::unique_ptr<LoopbackServer> server;  // dropping it closes the socket
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 on a port the system picks: "loopback bind: {}" on failure.
Result<LoopbackListener> loopback_bind(LoopbackServerLimits limits = {});

// Serves requests until a callback carrying `expected_state` arrives or `limit`
// (counted from the call, across all requests) has passed, then closes the
// listener. A callback with a missing or different state is shown the failure
// page and does not end the wait. Gives the authorisation code or the error
// text of the outcome.
// A stop request ends the wait with "sign-in cancelled".
Result<std::string> loopback_wait_for_code(LoopbackListener listener, std::string_view expected_state,
                                           std::chrono::milliseconds limit, std::stop_token stop = {});

HttpAnswer loopback_html_response(std::string page);

// The two fixed pages the browser is shown; nothing of a request goes into them.
extern const std::string_view kSignInFailedPage;
extern const std::string_view kSignedInPage;

// The callback's three parameters, each absent until seen.
struct CallbackParams {
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> code;
};

// Reads the query of a callback target (the text after the first "?"): pieces
// split at "&", each at its first "="; keys compared as written; values
// form-decoded; the last of a repeated key wins.
CallbackParams read_callback_query(std::string_view target);

}  // namespace velmora
