// The wire protocol between web/src/bridge.js and the shell. Pages post one
// JSON object per message; the shell answers by evaluating
// window.__velmora.deliver(<JSON object>) in the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace velmora {

namespace bridge {

struct Invoke {
  std::int64_t id;
  std::string name;
  Json args;
};
struct Listen {
  std::string event;
};
struct Unlisten {
  std::string event;
};
struct Drag {};
struct WindowOp {
  std::int64_t id;
  std::string op;  // "show", "hide" or "focus"
};
struct PickFolder {
  std::int64_t id;
  std::string title;
  std::string default_path;
};
// The rounded rectangle of its own window that the page draws in, in CSS pixels.
struct VisibleArea {
  double x;
  double y;
  double width;
  double height;
  double radius;
};

using Request = std::variant<Invoke, Listen, Unlisten, Drag, WindowOp, PickFolder, VisibleArea>;

// Reads one message of a page. A malformed message is refused; when it still
// carried a usable id, the refusal can be answered to that id. A command call
// whose arguments repeat a key is refused with the invalid-args text naming
// the argument.
struct ParseError {
  std::string message;
  std::optional<std::int64_t> id;
};
std::variant<Request, ParseError> parse_request(std::string_view text);

// Scripts that hand a message to the page. The payload is JSON-encoded, so no
// text from anywhere can break out of the call.
std::string reply_script(std::int64_t id, const Result<OrderedJson>& answer);
std::string event_script(std::string_view event, const Json& payload);
std::string event_script(std::string_view event, const OrderedJson& payload);
std::string focus_script(bool focused);

}  // namespace bridge

}  // namespace velmora
