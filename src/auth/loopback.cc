/*
 * Runs the browser side of a loopback sign-in: it binds a listener on a port the system picks,
 * then serves requests until a /callback carrying the expected state arrives. Other paths get 404,
 * and callbacks with a wrong or missing state get the fixed failure page while the wait goes on. A
 * matching callback ends the wait with its code, or fails with its error or with "missing code".
 * Waiting is done in 200 ms slices, so a stop request or the overall limit is noticed promptly.
 */
#include "auth/loopback.h"

#include "auth/form_encoding.h"

namespace velmora {

const std::string_view kSignInFailedPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>velmora \xE2\x80\x94 sign-in failed</title></head>\n"
    "<body style=\"font-family:system-ui,sans-serif;text-align:center;padding:64px\">"
    "<h1>Sign-in failed</h1><p>Return to velmora and try again.</p></body>\n"
    "</html>\n";

const std::string_view kSignedInPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>velmora \xE2\x80\x94 signed in</title>"
    "<style>body{font-family:system-ui,sans-serif;background:#f5efe1;color:#1f1b16;display:flex;"
    "align-items:center;justify-content:center;min-height:100vh;margin:0}div{text-align:center;"
    "padding:32px;border:1px solid #d8cfb8;border-radius:10px;background:#fff;max-width:380px}"
    "h1{margin:0 0 8px;font-size:1.4rem}p{margin:0;color:#4a4239}strong{color:#b6353a}</style></head>\n"
    "<body><div><h1>You're signed in.</h1><p>Return to <strong>velmora</strong>. You can close this tab.</p>"
    "</div></body>\n"
    "</html>\n";

namespace {

using Clock = std::chrono::steady_clock;

HttpAnswer not_found() {
  return HttpAnswer{404, {{"Content-Type", "text/plain; charset=UTF-8"}}, "not found"};
}

}  // namespace

Result<LoopbackListener> loopback_bind(LoopbackServerLimits limits) {
  VELMORA_ASSIGN_OR_RETURN(auto server, LoopbackServer::bind(limits), with_context("loopback bind"));
  // The port is read before the server is moved into the result, since after the move the pointer
  // is empty.
  const std::uint16_t port = server->port();
  return LoopbackListener{std::move(server), port};
}

HttpAnswer loopback_html_response(std::string page) {
  return HttpAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
}

// Example: "/callback?state=s1&code=c&x&state=s2" gives state "s2" and code "c"; the piece "x" has
// no "=" and is skipped, as are unknown keys.
CallbackParams read_callback_query(std::string_view target) {
  CallbackParams params;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return params;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    // When no "&" remains, substr(0, npos) takes the rest of the query, so the last piece needs no
    // special case.
    const std::string_view piece = query.substr(0, amp);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = piece.substr(0, equals);
      std::optional<std::string>* slot = key == "state"   ? &params.state
                                         : key == "error" ? &params.error
                                         : key == "code"  ? &params.code
                                                          : nullptr;
      if (slot != nullptr) *slot = form_decode(piece.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

Result<std::string> loopback_wait_for_code(LoopbackListener listener, std::string_view expected_state,
                                           std::chrono::milliseconds limit, std::stop_token stop) {
  // The listener is closed on every return, so a later redirect finds nothing.
  const std::unique_ptr<LoopbackServer> server = std::move(listener.server);
  const auto start = Clock::now();

  const HttpAnswer failure_page = loopback_html_response(std::string(kSignInFailedPage));

  // Waits in short slices, so a stop (the program quitting) is seen at once.
  constexpr std::chrono::milliseconds kSlice{200};
  for (;;) {
    if (stop.stop_requested()) return fail("sign-in cancelled");
    const auto elapsed = Clock::now() - start;
    if (elapsed >= limit) return fail("sign-in timed out");
    // Rounding up keeps a fractional remainder from becoming a zero wait; 150.3 ms left gives 151
    // ms, and min with the slice gives 151.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - elapsed);
    VELMORA_ASSIGN_OR_RETURN(auto next, server->next_request(std::min(left, kSlice)),
                             with_context("loopback recv"));
    // Nothing arrived in this slice, so the loop checks stop and limit again.
    if (!next.has_value()) continue;
    LoopbackRequest& request = *next;
    // Matches any target that begins with "/callback", with or without a query.
    if (request.target().compare(0, 9, "/callback") != 0) {
      (void)request.respond(not_found());
      continue;
    }

    // Any local process or web page can reach this port: only the redirect
    // that carries the attempt's state may end the wait or choose its text.
    // Anything else is shown the failure page and the wait goes on.
    const CallbackParams params = read_callback_query(request.target());
    if (!params.state || *params.state != expected_state) {
      (void)request.respond(failure_page);
      continue;
    }
    // With the state matched, an error parameter takes precedence over a code when both are
    // present.
    if (params.error) {
      (void)request.respond(failure_page);
      return fail("google: {}", *params.error);
    }
    if (!params.code) {
      (void)request.respond(failure_page);
      return fail("missing code");
    }
    (void)request.respond(loopback_html_response(std::string(kSignedInPage)));
    return *params.code;
  }
}

}  // namespace velmora
