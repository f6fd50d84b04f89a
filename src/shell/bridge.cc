/*
 * Turns the JSON text a page posts into a typed request and builds the scripts that carry replies,
 * events and focus changes back. parse_request reads the text once while noting repeated keys,
 * then branches on the "kind" string. Each kind checks only the fields it needs, and every failure
 * becomes a ParseError that keeps the id whenever one could be read, so the caller can still
 * answer it. Each script wraps one JSON object in a call to window.__velmora.deliver, guarded so
 * it does nothing while the page has not set __velmora up.
 */
#include "shell/bridge.h"

#include "base/json_text.h"
#include "shell/command_args.h"

namespace velmora::bridge {

namespace {

std::string deliver(const Json& message) {
  // U+2028 and U+2029 are valid inside JavaScript strings, so a JSON text is a
  // valid expression as it stands.
  return "window.__velmora&&window.__velmora.deliver(" + json_dump(message) + ");";
}

// The id must be a JSON integer that fits in int64: 5 is kept, while 1.5, "5" and an unsigned 2^63
// are refused instead of wrapping to a negative number.
std::optional<std::int64_t> read_id(const Json& message) {
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> read_text(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A length within any window: finite, not negative, at most 100000 CSS pixels.
std::optional<double> read_length(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // Written as a negated range so that NaN, for which every comparison is false, is refused along
  // with infinities and negative values.
  if (!(value >= 0 && value <= 100000)) return std::nullopt;
  return value;
}

}  // namespace

std::variant<Request, ParseError> parse_request(std::string_view text) {
  JsonTextRead read = read_json_text(text, RepeatedKeys::noted);
  const Json& message = read.value;
  // A reader fault or a non-object message, such as an array, carries no id that could be
  // answered.
  if (read.fault || !message.is_object()) return ParseError{"malformed bridge message", std::nullopt};
  const auto kind = read_text(message, "kind");
  const auto id = read_id(message);
  // A message without a kind still keeps its id, so the refusal can be sent back to that call.
  if (!kind) return ParseError{"bridge message without a kind", id};

  if (*kind == "invoke") {
    const auto name = read_text(message, "name");
    if (!id || !name) return ParseError{"malformed command call", id};
    // A key given twice inside the arguments refuses the call as an argument
    // that cannot be read; elsewhere the last one counts.
    if (const auto& repeat = read.first_repeat; repeat.size() >= 2 && repeat.front() == "args")
      return ParseError{invalid_args_error(repeat[1], *name, duplicate_field(repeat.back()).message).message,
                        id};
    const auto args = message.find("args");
    // A missing args becomes an empty object, so a command without arguments need not send one.
    return Invoke{*id, *name, args == message.end() ? Json::object() : *args};
  }
  if (*kind == "listen" || *kind == "unlisten") {
    const auto event = read_text(message, "event");
    if (!event) return ParseError{"malformed listen request", id};
    // Listen and unlisten need no id; they are never answered.
    if (*kind == "listen") return Listen{*event};
    return Unlisten{*event};
  }
  // Drag carries nothing, so any other fields of the message are ignored.
  if (*kind == "drag") return Drag{};
  if (*kind == "window") {
    const auto op = read_text(message, "op");
    // Any op other than these three is refused, so WindowOp.op only ever holds show, hide or
    // focus.
    if (!id || !op || (*op != "show" && *op != "hide" && *op != "focus"))
      return ParseError{"malformed window request", id};
    return WindowOp{*id, *op};
  }
  if (*kind == "pick-folder") {
    if (!id) return ParseError{"malformed folder request", id};
    // Title and default path are optional; missing or non-string values become empty strings.
    return PickFolder{*id, read_text(message, "title").value_or(""),
                      read_text(message, "defaultPath").value_or("")};
  }
  if (*kind == "visible-area") {
    const auto x = read_length(message, "x");
    const auto y = read_length(message, "y");
    const auto width = read_length(message, "width");
    const auto height = read_length(message, "height");
    const auto radius = read_length(message, "radius");
    // All five lengths must read; a single bad one, such as a width of 200000, refuses the whole
    // area.
    if (!x || !y || !width || !height || !radius) return ParseError{"malformed visible area", id};
    return VisibleArea{*x, *y, *width, *height, *radius};
  }
  // An unrecognised kind still returns the id, so a call of a kind this shell does not know is
  // answered instead of left waiting.
  return ParseError{"unknown bridge message", id};
}

std::string reply_script(std::int64_t id, const Result<OrderedJson>& answer) {
  // On success ok is true and the value goes under "value"; on failure ok is false and the error
  // text goes under "error".
  OrderedJson message = {{"kind", "reply"}, {"id", id}, {"ok", answer.ok()}};
  if (answer.ok())
    message["value"] = *answer;
  else
    message["error"] = answer.error();
  // The message is OrderedJson, which deliver does not take, so the same wrapper is written out
  // here and the answer's key order reaches the page as built.
  return "window.__velmora&&window.__velmora.deliver(" + json_dump(message) + ");";
}

std::string event_script(std::string_view event, const Json& payload) {
  return deliver({{"kind", "event"}, {"event", event}, {"payload", payload}});
}

std::string event_script(std::string_view event, const OrderedJson& payload) {
  // Spliced as text so the payload's own key order reaches the page.
  return "window.__velmora&&window.__velmora.deliver({\"event\":" + json_dump(Json(std::string(event))) +
         ",\"kind\":\"event\",\"payload\":" + json_dump(payload) + "});";
}

std::string focus_script(bool focused) { return deliver({{"kind", "focus"}, {"focused", focused}}); }

}  // namespace velmora::bridge
