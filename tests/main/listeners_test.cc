#include "main/listeners.h"

#include <gtest/gtest.h>

#include "base/toast.h"
#include "support/fake_shell.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

TEST(Listeners, EventsToScriptsAndTasks) {
  testing::FakeShell shell;
  testing::ManualRuntime runtime;
  Strand strand(runtime);
  // Includes near-miss labels to show which windows count as overlays. By the expected list,
  // "overlay", "overlay-2" and "overlayX" get scripts, while "overla", "main", "fixup" and
  // "captions" do not.
  for (const char* label : {"main", "overlay", "overlay-2", "overla", "fixup", "captions", "overlayX"})
    ASSERT_TRUE(shell.create_window({.label = label}));
  std::vector<std::string> tasks;
  register_listeners(shell, strand,
                     {unretained(this, [&] { tasks.push_back("auto-stop"); }),
                      unretained(this, [&] { tasks.push_back("press"); }),
                      unretained(this, [&] { tasks.push_back("release"); }),
                      unretained(this, [&] { tasks.push_back("cap-stop"); })});

  const std::string add = "var m=document.getElementById('mic');if(m)m.classList.add('is-arming');";
  const std::string remove = "var m=document.getElementById('mic');if(m)m.classList.remove('is-arming');";
  const struct {
    const char* event;
    std::string script;  // evaluated in every overlay, or none
    std::vector<std::string> tasks;
  } cases[] = {
      {"capslock://arming", add, {}},
      {"capslock://disarm", remove, {}},
      {"capslock://press", remove, {"press"}},
      {"capslock://release", "", {"release"}},
      {"recording://auto-stop", "", {"auto-stop"}},
      {"recording://cap-reached", "", {"cap-stop"}},
  };
  for (const auto& c : cases) {
    shell.clear_records();
    tasks.clear();
    shell.emit(c.event, Json());
    // Listeners only spawn their task on the strand, so nothing has run until run_until_idle
    // drains the runtime.
    EXPECT_TRUE(tasks.empty()) << c.event << ": listeners only spawn";
    runtime.run_until_idle();
    EXPECT_EQ(tasks, c.tasks) << c.event;
    std::vector<std::string> labels;
    for (const auto& script : shell.scripts()) {
      EXPECT_EQ(script.script, c.script) << c.event;
      labels.push_back(script.label);
    }
    // An empty expected script means that no window may receive any script for that event.
    if (c.script.empty())
      EXPECT_TRUE(labels.empty()) << c.event;
    else
      EXPECT_EQ(labels, (std::vector<std::string>{"overlay", "overlay-2", "overlayX"})) << c.event;
  }
}

// Keeps every Notification it is given, so tests can read each one's text and its optional action
// button.
class RecordingNotifier final : public DesktopNotifier {
 public:
  void show(Notification notification) override { shown.push_back(std::move(notification)); }
  std::vector<std::string> texts() const {
    std::vector<std::string> texts;
    for (const auto& notification : shown) texts.push_back(notification.text);
    return texts;
  }
  std::vector<Notification> shown;
};

TEST(MirroredToasts, OnTheDesktopOnlyWhileTheMainWindowIsOutOfSight) {
  const Json with_action = {{"text", "The relay is down"},
                            {"action", {{"label", "Try again"}, {"command", "retry_dictation"}}}};
  // Text is passed on unchanged, markup included. A hidden main window or no main window at all
  // both lead to a notification. Whitespace-only text, a non-string payload and an object without
  // "text" show nothing, and a visible main window suppresses everything.
  const struct {
    const char* name;
    bool has_main;
    bool main_visible;
    Json payload;
    std::vector<std::string> shown;
  } cases[] = {
      {"hidden main window",
       true,
       false,
       "Cloud transcription failed: 500 <b>&</b>",
       {"Cloud transcription failed: 500 <b>&</b>"}},
      {"main window on screen", true, true, "Cloud transcription failed", {}},
      {"no main window", false, false, "Microphone unavailable", {"Microphone unavailable"}},
      {"blank text", true, false, " \n\t", {}},
      {"not a text", true, false, 42, {}},
      {"a toast with an action", true, false, with_action, {"The relay is down"}},
      {"a toast with an action, in sight", true, true, with_action, {}},
      {"an object without text", true, false, Json{{"action", with_action["action"]}}, {}},
  };
  // Each case gets a fresh shell and notifier, so no toast or window carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeShell shell;
    if (c.has_main) {
      ASSERT_TRUE(shell.create_window({.label = "main", .visible = c.main_visible}));
    }
    RecordingNotifier notifier;
    mirror_toasts(shell, notifier, [](const ToastAction&) {});
    shell.emit("toast", c.payload);
    // The decision is posted to the main thread, so nothing is shown until run_posted drains it.
    EXPECT_TRUE(notifier.shown.empty()) << "decided on the main thread";
    shell.run_posted();
    EXPECT_EQ(notifier.texts(), c.shown);
  }
}

// The notification's button is the toast's action: pressed, it hands the
// action to the runner; a plain toast has no button.
TEST(MirroredToasts, TheToastsActionIsTheNotificationsButton) {
  testing::FakeShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main", .visible = false}));
  RecordingNotifier notifier;
  std::vector<ToastAction> ran;
  mirror_toasts(shell, notifier, [&](const ToastAction& action) { ran.push_back(action); });
  shell.emit("toast", toast_payload({"Nothing was taken",
                                     ToastAction{"Copy text", "copy_unpasted_text", Json{{"paste", 3}}}}));
  // A plain string payload yields the second notification, which has no action button.
  shell.emit("toast", Json("plain"));
  shell.run_posted();
  ASSERT_EQ(notifier.shown.size(), 2u);
  EXPECT_FALSE(notifier.shown[1].action.has_value());
  ASSERT_TRUE(notifier.shown[0].action.has_value());
  EXPECT_EQ(notifier.shown[0].action->label, "Copy text");
  EXPECT_TRUE(ran.empty());
  // Pressing the first notification's button must hand the runner the same ToastAction (label,
  // command and arguments); before the press, the runner has seen nothing.
  notifier.shown[0].action->pressed();
  EXPECT_EQ(ran, (std::vector<ToastAction>{{"Copy text", "copy_unpasted_text", Json{{"paste", 3}}}}));
}

}  // namespace
}  // namespace velmora
