#include "main/listeners.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

TEST(Listeners, EventsToScriptsAndTasks) {
  testing::FakeShell shell;
  testing::ManualRuntime runtime;
  Strand strand(runtime);
  for (const char* label : {"main", "overlay", "overlay-2", "overla", "fixup", "captions", "overlayX"})
    ASSERT_TRUE(shell.create_window({.label = label}));
  std::vector<std::string> tasks;
  register_listeners(shell, strand,
                     {[&] { tasks.push_back("auto-stop"); }, [&] { tasks.push_back("press"); },
                      [&] { tasks.push_back("release"); }, [&] { tasks.push_back("cap-stop"); }});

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
    EXPECT_TRUE(tasks.empty()) << c.event << ": listeners only spawn";
    runtime.run_until_idle();
    EXPECT_EQ(tasks, c.tasks) << c.event;
    std::vector<std::string> labels;
    for (const auto& script : shell.scripts()) {
      EXPECT_EQ(script.script, c.script) << c.event;
      labels.push_back(script.label);
    }
    if (c.script.empty())
      EXPECT_TRUE(labels.empty()) << c.event;
    else
      EXPECT_EQ(labels, (std::vector<std::string>{"overlay", "overlay-2", "overlayX"})) << c.event;
  }
}

class RecordingNotifier final : public DesktopNotifier {
 public:
  void show(const std::string& text) override { shown.push_back(text); }
  std::vector<std::string> shown;
};

TEST(MirroredToasts, OnTheDesktopOnlyWhileTheMainWindowIsOutOfSight) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeShell shell;
    if (c.has_main) {
      ASSERT_TRUE(shell.create_window({.label = "main", .visible = c.main_visible}));
    }
    RecordingNotifier notifier;
    mirror_toasts(shell, notifier);
    shell.emit("toast", c.payload);
    EXPECT_TRUE(notifier.shown.empty()) << "decided on the main thread";
    shell.run_posted();
    EXPECT_EQ(notifier.shown, c.shown);
  }
}

}  // namespace
}  // namespace velmora
