#include "shell/event_listeners.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace velmora {
namespace {

TEST(EventListeners, EachListenerOfTheEventHearsItEvenPastOneThatThrows) {
  EventListeners listeners;
  std::vector<std::string> heard;
  listeners.add("toast", [](const Json&) { throw std::runtime_error("broken listener"); });
  listeners.add("toast",
                [&](const Json& payload) { heard.push_back("toast " + payload.get<std::string>()); });
  listeners.add("other", [&](const Json&) { heard.push_back("other"); });
  // A listener may add another: the lock is not held while it runs.
  listeners.add("toast", [&](const Json&) { listeners.add("later", [](const Json&) {}); });
  listeners.notify("toast", Json("hi"));
  EXPECT_EQ(heard, std::vector<std::string>{"toast hi"});
}

}  // namespace
}  // namespace velmora
