/*
 * Checks how the page's bridge messages are read into typed requests or parse errors, how events
 * and replies become scripts for the page, which window labels may use which page facilities, and
 * which MIME type a file's path gets. Table cases are each turned into a one-line summary, so a
 * mismatch shows as two strings, with the offending message printed beside it.
 */
#include "shell/bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/permissions.h"

namespace velmora {
namespace {

// The error summary carries an id only when one could be read: a non-string name with id 5 still
// reports "id 5", but a string id "5" reports none. Missing args read as {}, and an unknown kind
// with an id keeps that id.
TEST(BridgeRequests, ParseTable) {
  const struct {
    std::string_view text;
    // Built the same way as `got` below, so both sides of each comparison have the same shape.
    std::string_view expect;  // a summary of what was read
  } cases[] = {
      {R"({"kind":"invoke","id":3,"name":"get_settings","args":{"a":1}})", "invoke 3 get_settings {\"a\":1}"},
      {R"({"kind":"invoke","id":4,"name":"x"})", "invoke 4 x {}"},
      {R"({"kind":"invoke","name":"x"})", "error malformed command call"},
      {R"({"kind":"invoke","id":"5","name":"x"})", "error malformed command call"},
      {R"({"kind":"invoke","id":5,"name":7})", "error malformed command call id 5"},
      {R"({"kind":"listen","event":"recording-state"})", "listen recording-state"},
      {R"({"kind":"unlisten","event":"toast"})", "unlisten toast"},
      {R"({"kind":"drag"})", "drag"},
      {R"({"kind":"window","id":1,"op":"hide"})", "window 1 hide"},
      {R"({"kind":"window","id":1,"op":"close"})", "error malformed window request id 1"},
      {R"({"kind":"pick-folder","id":9,"title":"Models"})", "pick 9 Models "},
      {R"({"kind":"visible-area","x":10,"y":37.5,"width":300,"height":48,"radius":14})",
       "area 10 37.5 300 48 14"},
      {R"({"kind":"visible-area","x":10,"y":-1,"width":300,"height":48,"radius":14})",
       "error malformed visible area"},
      {R"({"kind":"visible-area","x":10,"y":1,"width":1e300,"height":48,"radius":14})",
       "error malformed visible area"},
      {R"({"kind":"visible-area","x":10,"y":1,"width":300,"height":48})", "error malformed visible area"},
      {R"({"kind":"launch","id":2})", "error unknown bridge message id 2"},
      {R"([1,2])", "error malformed bridge message"},
      {R"({"kind":)", "error malformed bridge message"},
  };
  for (const auto& c : cases) {
    const auto parsed = bridge::parse_request(c.text);
    std::string got;
    if (const auto* error = std::get_if<bridge::ParseError>(&parsed)) {
      // The id is optional on ParseError and is appended only when set.
      got = "error " + error->message + (error->id ? " id " + std::to_string(*error->id) : "");
    } else {
      std::visit(
          [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            // Each Request alternative gets its own branch; the final else takes what is left, the
            // folder pick, whose absent default path leaves the trailing space in "pick 9 Models
            // ".
            if constexpr (std::is_same_v<T, bridge::Invoke>)
              got = "invoke " + std::to_string(r.id) + " " + r.name + " " + json_dump(r.args);
            else if constexpr (std::is_same_v<T, bridge::Listen>)
              got = "listen " + r.event;
            else if constexpr (std::is_same_v<T, bridge::Unlisten>)
              got = "unlisten " + r.event;
            else if constexpr (std::is_same_v<T, bridge::Drag>)
              got = "drag";
            else if constexpr (std::is_same_v<T, bridge::WindowOp>)
              got = "window " + std::to_string(r.id) + " " + r.op;
            else if constexpr (std::is_same_v<T, bridge::VisibleArea>)
              got = fmt::format("area {} {} {} {} {}", r.x, r.y, r.width, r.height, r.radius);
            else
              got = "pick " + std::to_string(r.id) + " " + r.title + " " + r.default_path;
          },
          std::get<bridge::Request>(parsed));
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

// A repeated key anywhere inside the arguments, at any depth and inside arrays of objects too,
// refuses the call; the error names the top-level argument and the repeated field.
TEST(BridgeRequests, RepeatedKeysInArgumentsRefuseTheCall) {
  const struct {
    std::string_view args;
    std::string_view error;  // empty: read, the last of any repeat kept
  } cases[] = {
      {R"({"a":{"x":1,"y":2},"b":[{"x":1},{"x":2}]})", ""},
      {R"({"a":{"x":1,"x":2}})", "invalid args `a` for command `cmd`: duplicate field `x`"},
      {R"({"a":1,"b":{"inner":{"k":1,"k":2}}})", "invalid args `b` for command `cmd`: duplicate field `k`"},
      {R"({"b":[{"k":1,"k":2}]})", "invalid args `b` for command `cmd`: duplicate field `k`"},
      {R"({"a":1,"a":2})", "invalid args `a` for command `cmd`: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    // The page puts the id last.
    const std::string text = R"({"kind":"invoke","name":"cmd","args":)" + std::string(c.args) + R"(,"id":6})";
    const auto parsed = bridge::parse_request(text);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<bridge::Request>(parsed)) << c.args;
      const auto* invoke = std::get_if<bridge::Invoke>(&std::get<bridge::Request>(parsed));
      ASSERT_NE(invoke, nullptr) << c.args;
      // Accepted arguments match what Json::parse makes of the same text.
      EXPECT_EQ(invoke->args, Json::parse(c.args)) << c.args;
    } else {
      const auto* error = std::get_if<bridge::ParseError>(&parsed);
      ASSERT_NE(error, nullptr) << c.args;
      EXPECT_EQ(error->message, c.error) << c.args;
      EXPECT_EQ(error->id, 6) << c.args;
    }
  }
  // Outside the arguments the last one counts, as in the page's own JSON.
  const auto twice = bridge::parse_request(R"({"kind":"drag","kind":"listen","event":"toast"})");
  ASSERT_TRUE(std::holds_alternative<bridge::Request>(twice));
  // The second "kind" wins, so the message is read as a listen and its "event" field is used.
  EXPECT_TRUE(std::holds_alternative<bridge::Listen>(std::get<bridge::Request>(twice)));
}

// Each script calls deliver only when window.__velmora is set, since && stops at a missing bridge;
// the payload is embedded as JSON, so quotes, backslashes and newlines are escaped.
TEST(BridgeScripts, PayloadsAreJsonEncoded) {
  EXPECT_EQ(
      bridge::event_script("toast", Json("a\"b\\c\n</script>")),
      R"(window.__velmora&&window.__velmora.deliver({"event":"toast","kind":"event","payload":"a\"b\\c\n</script>"});)");
  // An OrderedJson payload keeps its own key order (kind, b, a) inside the envelope.
  EXPECT_EQ(
      bridge::event_script("fixup://event", OrderedJson{{"kind", "match"}, {"b", 1}, {"a", "\""}}),
      R"(window.__velmora&&window.__velmora.deliver({"event":"fixup://event","kind":"event","payload":{"kind":"match","b":1,"a":"\""}});)");
  // An Error reply becomes ok:false with its message; any value, an empty OrderedJson included,
  // becomes ok:true, the empty one as null.
  EXPECT_EQ(
      bridge::reply_script(7, Error{"no"}),
      R"(window.__velmora&&window.__velmora.deliver({"kind":"reply","id":7,"ok":false,"error":"no"});)");
  EXPECT_EQ(
      bridge::reply_script(9, OrderedJson{{"id", 1}, {"trigger", "x"}}),
      R"(window.__velmora&&window.__velmora.deliver({"kind":"reply","id":9,"ok":true,"value":{"id":1,"trigger":"x"}});)");
  EXPECT_EQ(bridge::reply_script(8, OrderedJson()),
            R"(window.__velmora&&window.__velmora.deliver({"kind":"reply","id":8,"ok":true,"value":null});)");
}

// Labels match exactly: "Main" and "overlay-2" get nothing. Dialogs follow Events in every case,
// and only fixup and captions may act on their own window.
TEST(PagePermissions, ByWindowLabel) {
  const struct {
    std::string_view label;
    bool events, own_window;
  } cases[] = {
      {"main", true, false},    {"overlay", true, false},    {"fixup", true, true},
      {"captions", true, true}, {"overlay-2", false, false}, {"Main", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_may(c.label, PageFacility::Events), c.events) << c.label;
    EXPECT_EQ(page_may(c.label, PageFacility::Dialogs), c.events) << c.label;
    EXPECT_EQ(page_may(c.label, PageFacility::OwnWindow), c.own_window) << c.label;
  }
}

// The type follows the extension; one not known falls back to application/octet-stream.
TEST(Assets, MimeTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/src/bridge.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/src/app.css"), "text/css");
  EXPECT_EQ(mime_type_for("/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace velmora
