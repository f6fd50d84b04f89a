// The page channel's rules, with a host that records what the channel asks
// of it: no toolkit, no display.
#include "shell/page_channel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Stands in for the host: each override appends one line, "<verb> <label> ...", to log, so tests
// compare plain strings. show and focus succeed, hide_window always fails with "window {} not
// found", and call_command refuses every call while knows_commands is false.
class RecordingHost final : public PageHost {
 public:
  std::vector<std::string> log;  // "load main", "eval main <script>", "send main <script>", ...
  // Accepted calls are kept so a test can call respond on them afterwards, as the real host would.
  std::vector<CommandCall> calls;
  bool knows_commands = true;
  // Folder-picker callbacks, in request order, held until the test answers them.
  std::vector<FolderChosen> pickers;

  // The scripts run in the page, in order.
  std::vector<std::string> evaluated() const {
    // "eval " is five characters, so find(' ', 5) finds the space after the label: "eval main
    // toast 2" has it at 9, and substr(10) gives "toast 2". Spaces inside the script survive.
    std::vector<std::string> scripts;
    for (const auto& line : log)
      if (line.starts_with("eval ")) scripts.push_back(line.substr(line.find(' ', 5) + 1));
    return scripts;
  }
  // Counts the requests to start loading the page.
  int loads() const {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [](const auto& line) { return line.starts_with("load "); }));
  }

  void start_load(std::string_view label) override { log.push_back("load " + std::string(label)); }
  void evaluate(std::string_view label, const std::string& script) override {
    log.push_back("eval " + std::string(label) + " " + script);
  }
  void send(std::string label, std::string script) override { log.push_back("send " + label + " " + script); }
  bool call_command(CommandCall call) override {
    if (!knows_commands) return false;
    calls.push_back(std::move(call));
    return true;
  }
  Result<void> show_window(std::string_view label) override { return note("show", label); }
  // Fails every hide, which gives the table test its "failed" case.
  Result<void> hide_window(std::string_view label) override { return fail("window {} not found", label); }
  Result<void> focus_window(std::string_view label) override { return note("focus", label); }
  void begin_drag(std::string_view label) override { log.push_back("drag " + std::string(label)); }
  void set_visible_area(std::string_view label, const bridge::VisibleArea& area) override {
    log.push_back(fmt::format("area {} {}x{}", label, area.width, area.height));
  }
  void pick_folder(std::string_view label, const bridge::PickFolder& request, FolderChosen chosen) override {
    log.push_back("pick " + std::string(label) + " " + request.title);
    pickers.push_back(std::move(chosen));
  }

 private:
  // Shared by show and focus: records the request, then reports success.
  Result<void> note(std::string_view what, std::string_view label) {
    log.push_back(std::string(what) + " " + std::string(label));
    return success();
  }
};

// The event name goes in unescaped, so the tests only use names without quotes.
std::string listen(std::string_view event) {
  return R"({"kind":"listen","event":")" + std::string(event) + "\"}";
}
std::string unlisten(std::string_view event) {
  return R"({"kind":"unlisten","event":")" + std::string(event) + "\"}";
}
// The log line the channel should produce for a reply. It is built with bridge::reply_script, so
// the tests don't depend on the reply script's format.
std::string sent(std::string_view label, std::int64_t id, const CommandAnswer& answer) {
  return "send " + std::string(label) + " " + bridge::reply_script(id, answer);
}

// Once loaded, an event reaches the page only while it is listened for. "toast 1" arrives before
// the listen and "toast 3" after the unlisten, so both are dropped. An unlisten for an event never
// listened to changes nothing, and a script runs at once.
TEST(PageChannel, AfterLoadOnlyListenedEventsReachThePage) {
  RecordingHost host;
  PageChannel channel("main", std::nullopt, host);
  channel.page_loaded();
  channel.deliver_event("toast", "toast 1");
  channel.handle(listen("toast"));
  channel.deliver_event("toast", "toast 2");
  channel.run_script("script");
  channel.handle(unlisten("toast"));
  channel.handle(unlisten("never-listened"));
  channel.deliver_event("toast", "toast 3");
  EXPECT_EQ(host.evaluated(), (std::vector<std::string>{"toast 2", "script"}));
  EXPECT_EQ(host.loads(), 0);  // a loaded page is not loaded again
}

// For "overlay-2" nothing becomes a script: no event, whether held or arriving after a listen, and
// no focus change. An event held for it does not start a load either.
TEST(PageChannel, AWindowWithoutEventsNeverHearsOne) {
  RecordingHost host;
  PageChannel channel("overlay-2", std::nullopt, host);  // its page only calls commands
  channel.deliver_event("toast", "held toast");
  EXPECT_EQ(host.loads(), 0);
  channel.page_loaded();
  channel.handle(listen("toast"));
  channel.deliver_event("toast", "toast");
  channel.focus_changed(true);
  EXPECT_TRUE(host.evaluated().empty());
}

// Before the load, events, scripts and focus changes are held together in arrival order. At the
// load, only events the page listened for by then are delivered: "unheard toast" is dropped, and
// its place in the order is skipped.
TEST(PageChannel, WhatCameBeforeTheLoadIsHeldAndDeliveredInOrder) {
  RecordingHost host;
  PageChannel channel("fixup", std::nullopt, host);
  channel.deliver_event("fixup://event", "event 1");
  channel.run_script("script");
  channel.focus_changed(true);
  channel.deliver_event("toast", "unheard toast");
  channel.deliver_event("fixup://event", "event 2");
  EXPECT_TRUE(host.evaluated().empty());
  EXPECT_GE(host.loads(), 1);  // what is held asks for the page
  // The page says what it listens for while it loads.
  channel.handle(listen("fixup://event"));
  channel.page_loaded();
  EXPECT_EQ(host.evaluated(),
            (std::vector<std::string>{"event 1", "script", bridge::focus_script(true), "event 2"}));
  channel.deliver_event("fixup://event", "event 3");
  EXPECT_EQ(host.evaluated().back(), "event 3");
}

// With kOver = 3 scripts beyond the cap, "0", "1" and "2" are dropped. The page gets "3" first and
// kMaxHeld + 2 last, kMaxHeld in all.
TEST(PageChannel, PastTheCapTheOldestHeldIsDropped) {
  RecordingHost host;
  PageChannel channel("main", std::nullopt, host);
  constexpr std::size_t kOver = 3;
  for (std::size_t i = 0; i < PageChannel::kMaxHeld + kOver; ++i) channel.run_script(std::to_string(i));
  channel.page_loaded();
  const auto evaluated = host.evaluated();
  ASSERT_EQ(evaluated.size(), PageChannel::kMaxHeld);
  EXPECT_EQ(evaluated.front(), std::to_string(kOver));
  EXPECT_EQ(evaluated.back(), std::to_string(PageChannel::kMaxHeld + kOver - 1));
  channel.page_loaded();  // a second load finish delivers nothing again
  EXPECT_EQ(host.evaluated().size(), PageChannel::kMaxHeld);
}

// Given a list of page events, the channel starts a load only for an event on that list.
// "recording-state" leaves it unloaded and is never delivered, while "partial" both loads the page
// and reaches it after the load.
TEST(PageChannel, AHiddenPageLoadsOnlyForAnEventItListensFor) {
  RecordingHost host;
  PageChannel channel("captions", std::vector<std::string>{"transcription://partial"}, host);
  channel.deliver_event("recording-state", "state");
  EXPECT_EQ(host.loads(), 0);
  channel.deliver_event("transcription://partial", "partial");
  EXPECT_EQ(host.loads(), 1);
  channel.handle(listen("transcription://partial"));
  channel.page_loaded();
  EXPECT_EQ(host.evaluated(), std::vector<std::string>{"partial"});

  RecordingHost unknown_host;  // a page whose events are not known: every event loads it
  PageChannel unknown("main", std::nullopt, unknown_host);
  unknown.deliver_event("recording-state", "state");
  EXPECT_EQ(unknown_host.loads(), 1);
}

// The invoke's name and args reach the host as a CommandCall with a Json payload. Its respond
// sends a reply addressed to id 7.
TEST(PageChannel, CommandCallsAreAnsweredToTheirId) {
  RecordingHost host;
  PageChannel channel("main", std::nullopt, host);
  channel.handle(R"({"kind":"invoke","id":7,"name":"get_settings","args":{"a":1}})");
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].name, "get_settings");
  EXPECT_EQ(json_dump(std::get<Json>(host.calls[0].payload)), R"({"a":1})");
  host.calls[0].respond(OrderedJson{{"ok", true}});
  EXPECT_EQ(host.log.back(), sent("main", 7, OrderedJson{{"ok", true}}));

  // When the host returns false, the channel itself replies to id 8 with "Command <name> not
  // found".
  host.knows_commands = false;
  channel.handle(R"({"kind":"invoke","id":8,"name":"no_such_command"})");
  EXPECT_EQ(host.log.back(), sent("main", 8, Error{"Command no_such_command not found"}));
}

// Which requests each window may make. "refused N" means the channel answers id N with "not
// allowed in window <label>". "failed N" means the host's own error is passed on. "unknown N"
// means an unknown kind is answered with "unknown bridge message". An empty expect means the host
// sees nothing at all: a drag or visible-area from a window not allowed it, a listen from
// overlay-2, or truncated JSON.
TEST(PageChannel, RequestsTheWindowMayNotMakeAreRefused) {
  const struct {
    std::string_view label;
    std::string message;
    std::string_view expect;  // the host's first record
  } cases[] = {
      {"main", R"({"kind":"window","id":1,"op":"hide"})", "refused 1"},
      {"overlay-2", R"({"kind":"pick-folder","id":2,"title":"Models"})", "refused 2"},
      {"overlay-2", R"({"kind":"drag"})", ""},
      {"main", R"({"kind":"visible-area","x":0,"y":0,"width":30,"height":20,"radius":4})", ""},
      {"overlay-2", listen("toast"), ""},
      {"fixup", R"({"kind":"window","id":3,"op":"show"})", "show fixup"},
      {"captions", R"({"kind":"window","id":4,"op":"hide"})", "failed 4"},
      {"main", R"({"kind":"pick-folder","id":5,"title":"Models"})", "pick main Models"},
      {"overlay", R"({"kind":"drag"})", "drag overlay"},
      {"captions", R"({"kind":"visible-area","x":0,"y":0,"width":30,"height":20,"radius":4})",
       "area captions 30x20"},
      {"main", R"({"kind":"launch","id":6})", "unknown 6"},
      {"main", R"({"kind":)", ""},
  };
  // A fresh host and channel per case, so the first record in log comes from this message alone.
  for (const auto& c : cases) {
    RecordingHost host;
    PageChannel channel(std::string(c.label), std::nullopt, host);
    channel.handle(c.message);
    std::string expect(c.expect);
    if (expect.starts_with("refused ")) {
      // "refused " is eight characters, so "refused 1" gives the id 1. The "failed " prefix below
      // is seven characters.
      const int id = std::stoi(expect.substr(8));
      expect = sent(c.label, id, fail("not allowed in window {}", c.label));
    } else if (expect.starts_with("failed ")) {
      const int id = std::stoi(expect.substr(7));
      expect = sent(c.label, id, fail("window {} not found", c.label));
    } else if (expect.starts_with("unknown ")) {
      const int id = std::stoi(expect.substr(8));
      expect = sent(c.label, id, Error{"unknown bridge message"});
    }
    if (expect.empty()) {
      EXPECT_TRUE(host.log.empty()) << c.label << " " << c.message;
    } else {
      ASSERT_FALSE(host.log.empty()) << c.label << " " << c.message;
      EXPECT_EQ(host.log.front(), expect) << c.label << " " << c.message;
    }
  }
}

// A focus request succeeds, so it is answered with a null result right after the host's record.
TEST(PageChannel, WindowRequestsAndTheChosenFolderAreAnswered) {
  RecordingHost host;
  PageChannel channel("fixup", std::nullopt, host);
  channel.handle(R"({"kind":"window","id":1,"op":"focus"})");
  EXPECT_EQ(host.log, (std::vector<std::string>{"focus fixup", sent("fixup", 1, OrderedJson())}));

  // The same host serves a second channel, so the log keeps growing and only its last line is
  // checked.
  PageChannel main("main", std::nullopt, host);
  main.handle(R"({"kind":"pick-folder","id":2,"title":"Models"})");
  main.handle(R"({"kind":"pick-folder","id":3,"title":"Models"})");
  // Two pickers can be open at once. Each answers the id of its own request, and a cancelled one
  // (nullopt) answers null.
  ASSERT_EQ(host.pickers.size(), 2u);
  host.pickers[0]("/home/user/models");
  EXPECT_EQ(host.log.back(), sent("main", 2, OrderedJson("/home/user/models")));
  host.pickers[1](std::nullopt);  // cancelled
  EXPECT_EQ(host.log.back(), sent("main", 3, OrderedJson()));
}

}  // namespace
}  // namespace velmora
