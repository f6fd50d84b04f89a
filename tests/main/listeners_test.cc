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
                      [&] { tasks.push_back("release"); }});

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

}  // namespace
}  // namespace velmora
