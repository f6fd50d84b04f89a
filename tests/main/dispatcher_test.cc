/*
 * Tests Dispatcher with four commands registered in the fixture: three sync handlers that read
 * their args through CommandArgs and one async handler that builds the args itself and answers
 * through call.respond. call() sends a command through invoke_command and keeps, in a shared
 * Answer, whether the name was taken, whether the respond callback ran and the answer's text. last
 * points at the most recent Answer, so a test can read an answer that ManualRuntime's tasks fill
 * in after call has returned. The cases cover exact name matching, the wording of argument errors,
 * ignored extra keys, null optional text, bytes payloads and the order of in-order commands.
 */
#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include "support/manual_runtime.h"

namespace velmora {
namespace {

// taken is invoke_command's result; answered turns true only when the respond callback runs, which
// an unknown name never causes.
struct Answer {
  bool taken = false;
  bool answered = false;
  std::string text;  // the JSON answer dumped, or "error: <text>"
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The dispatcher queues its tasks on runtime, and they run only when a test calls
  // run_until_idle.
  DispatcherTest() : dispatcher(runtime) {
    dispatcher.add_sync("list_top_corrections", [](const CommandArgs& args) -> CommandAnswer {
      // A failed integer read returns its error as the command's answer, worded as in
      // ArgumentRules.
      VELMORA_ASSIGN_OR_RETURN(auto limit, args.integer("limit"));
      return OrderedJson(limit);
    });
    dispatcher.add_sync("save_correction", [](const CommandArgs& args) -> CommandAnswer {
      // Keys are read in this order and the first failure is the answer, so a payload with no
      // transcriptionId reports only that key even though the other two are mistyped too.
      VELMORA_TRY(args.integer("transcriptionId"));
      VELMORA_TRY(args.text("finalText"));
      VELMORA_ASSIGN_OR_RETURN(auto app, args.optional_text("appBundleId"));
      return OrderedJson(app.value_or("<none>"));
    });
    dispatcher.add_sync("delete_snippet", [](const CommandArgs&) -> CommandAnswer { return OrderedJson(); });
    dispatcher.add_async("download_model", [](CommandCall call) {
      const CommandArgs args(call.name, call.payload);
      auto size = args.text("modelSize");
      call.respond(size ? CommandAnswer(OrderedJson()) : CommandAnswer(std::move(size).take_error()));
    });
  }

  Answer call(std::string name, CommandPayload payload) {
    // Shared so the callback, which may run after call returns, still has somewhere to write; the
    // returned copy shows only what happened during invoke_command.
    auto answer = std::make_shared<Answer>();
    answer->taken =
        dispatcher.invoke_command({std::move(name), std::move(payload), [answer](CommandAnswer r) {
                                     answer->answered = true;
                                     answer->text = r ? json_dump(*r) : "error: " + r.error();
                                   }});
    last = answer;
    return *answer;
  }

  testing::ManualRuntime runtime;
  Dispatcher dispatcher;
  std::shared_ptr<Answer> last;
};

// An unknown name, by case, a trailing space or a missing letter, is not taken and never answered;
// an array payload reads as having no keys, like an empty object.
TEST_F(DispatcherTest, ArgumentRules) {
  const struct {
    std::string name;
    std::string payload;
    bool taken;
    std::string answer;
  } cases[] = {
      {"list_top_corrections", R"({"limit":5})", true, "5"},
      {"List_top_corrections", R"({"limit":5})", false, ""},
      {"list_top_corrections ", R"({"limit":5})", false, ""},
      {"list_top_correction", R"({"limit":5})", false, ""},
      {"list_top_corrections", "{}", true,
       "error: invalid args `limit` for command `list_top_corrections`: command list_top_corrections missing "
       "required key limit"},
      {"list_top_corrections", R"({"limit":"7"})", true,
       "error: invalid args `limit` for command `list_top_corrections`: invalid type: string \"7\", expected "
       "i64"},
      {"list_top_corrections", R"({"limit":1.5})", true,
       "error: invalid args `limit` for command `list_top_corrections`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"list_top_corrections", R"({"limit":null})", true,
       "error: invalid args `limit` for command `list_top_corrections`: invalid type: null, expected i64"},
      {"list_top_corrections", R"({"limit":7,"extra":true})", true, "7"},
      {"list_top_corrections", "[]", true,
       "error: invalid args `limit` for command `list_top_corrections`: command list_top_corrections missing "
       "required key limit"},
      {"save_correction", R"({"transcriptionId":1,"finalText":"x"})", true, "\"<none>\""},
      {"save_correction", R"({"transcriptionId":1,"finalText":"x","appBundleId":null})", true, "\"<none>\""},
      {"save_correction", R"({"transcriptionId":1,"finalText":"x","appBundleId":"code"})", true, "\"code\""},
      {"save_correction", R"({"finalText":5,"appBundleId":3})", true,
       "error: invalid args `transcriptionId` for command `save_correction`: command save_correction missing "
       "required key transcriptionId"},
      {"delete_snippet", "{}", true, "null"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.name, Json::parse(c.payload));
    EXPECT_EQ(answer.taken, c.taken) << c.name << " " << c.payload;
    EXPECT_EQ(answer.answered, c.taken) << c.name << " " << c.payload;
    EXPECT_EQ(answer.text, c.answer) << c.name << " " << c.payload;
  }
}

// A bytes payload fails only when a key is read, and the error names that key; a handler that
// reads no key still answers null.
TEST_F(DispatcherTest, BytesPayloadIsRefusedNamingTheKey) {
  const auto answer = call("list_top_corrections", std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(
      answer.text,
      "error: invalid args `limit` for command `list_top_corrections`: command list_top_corrections expected "
      "a value for key limit but the IPC call used a bytes payload");
  EXPECT_EQ(call("delete_snippet", std::vector<std::uint8_t>{}).text, "null");
}

// The async command is taken at once but answers only when its task runs, and an argument error
// comes from that task.
TEST_F(DispatcherTest, AsyncArgumentErrorsAreAnsweredFromTheTask) {
  const auto answer = call("download_model", Json::object());
  EXPECT_TRUE(answer.taken);
  EXPECT_FALSE(answer.answered);
  runtime.run_until_idle();
  EXPECT_EQ(
      last->text,
      "error: invalid args `modelSize` for command `download_model`: command download_model missing required "
      "key modelSize");
}

// in-order handlers are not run on the caller's thread; they run as tasks, one after the other in
// the order called.
TEST_F(DispatcherTest, CommandsThatWaitOnTheDiskRunAsTasksInTheOrderCalled) {
  std::vector<std::string> ran;
  dispatcher.add_in_order("save_snippet", [&ran](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto text, args.text("text"));
    ran.push_back(text);
    return OrderedJson(text);
  });
  const auto first = call("save_snippet", Json{{"text", "first"}});
  // Kept because last is replaced by the second call.
  const auto first_answer = last;
  call("save_snippet", Json{{"text", "second"}});
  EXPECT_TRUE(first.taken);
  EXPECT_FALSE(first.answered);  // the caller's thread never waits for it
  EXPECT_TRUE(ran.empty());
  runtime.run_until_idle();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(first_answer->text, "\"first\"");
  EXPECT_EQ(last->text, "\"second\"");
}

}  // namespace
}  // namespace velmora
