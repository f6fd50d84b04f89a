// The commands behind the toasts' buttons, called as a page or a notification
// calls them: each tells the user how it went in a toast of its own.
#include <gtest/gtest.h>

#include "main/commands_fixture.h"
#include "support/result_matchers.h"

namespace velmora::testing {
namespace {

// Calls an asynchronous command and runs the tasks it queued.
CommandAnswer call_async(CommandsRig& rig, const std::string& name, Json args) {
  // Filled by the respond callback; asynchronous commands call it only from a queued task.
  std::optional<CommandAnswer> answer;
  EXPECT_TRUE(
      rig.dispatcher.invoke_command({name, CommandPayload(std::move(args)),
                                     [&](CommandAnswer result) { answer.emplace(std::move(result)); }}));
  // Runs the queued tasks so the answer exists before it is checked.
  rig.runtime.run_until_idle();
  EXPECT_TRUE(answer.has_value()) << name << " was not answered";
  // A missing answer becomes an error value so the caller can still go on after the failed
  // expectation.
  return answer ? std::move(*answer) : CommandAnswer(Error{"no answer"});
}

std::vector<Json> toasts(const CommandsRig& rig) {
  std::vector<Json> found;
  for (const auto& emitted : rig.shell->emitted())
    if (emitted.event == "toast") found.push_back(emitted.payload);
  return found;
}

TEST(CopyUnpastedText, PutsTheKeptTextOnTheClipboardWhileItIsKept) {
  CommandsRig rig;
  // keep returns the id the command takes as "paste".
  const std::uint64_t first = rig.state->unfetched_pastes.keep("the first text nobody took");
  const std::uint64_t second = rig.state->unfetched_pastes.keep("the second one");
  auto copied = call_async(rig, "copy_unpasted_text", Json{{"paste", first}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(rig.clipboard.text(), "the first text nobody took");
  EXPECT_EQ(toasts(rig), std::vector<Json>{Json("The dictation's text is on the clipboard.")});

  // Only the latest few are kept.
  for (std::size_t i = 0; i < UnfetchedPastes::kKept - 1; ++i) rig.state->unfetched_pastes.keep("later");
  ASSERT_TRUE(call_async(rig, "copy_unpasted_text", Json{{"paste", second}}));
  EXPECT_EQ(rig.clipboard.text(), "the second one");
  rig.state->unfetched_pastes.keep("one more");
  rig.shell->clear_records();
  // An evicted id, zero, a negative and a never-issued id are all refused with the same message.
  for (const Json& paste : {Json(second), Json(0), Json(-3), Json(999)}) {
    const auto refused = call_async(rig, "copy_unpasted_text", Json{{"paste", paste}});
    ASSERT_FALSE(refused) << paste;
    EXPECT_EQ(refused.error(), "That dictation's text is no longer kept.");
  }
  // Each of the four refusals also told the user in a toast of its own.
  EXPECT_EQ(toasts(rig).size(), 4u);
  EXPECT_EQ(rig.clipboard.text(), "the second one");
  EXPECT_THAT(call_async(rig, "copy_unpasted_text", Json::object()),
              test::FailsWith("invalid args `paste` for command `copy_unpasted_text`: command "
                              "copy_unpasted_text missing required key paste"));
}

// With nothing kept under that id, the command answers an error, shows the same text as a toast
// and never starts the recorder.
TEST(RetryDictation, NothingKeptIsToldAndSendsNothing) {
  CommandsRig rig;
  const auto refused = call_async(rig, "retry_dictation", Json{{"recording", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That dictation is no longer kept.");
  EXPECT_EQ(toasts(rig), std::vector<Json>{Json("That dictation is no longer kept.")});
  EXPECT_EQ(rig.state->recorder->recorder_state(), RecorderState::Ready);
}

}  // namespace
}  // namespace velmora::testing
