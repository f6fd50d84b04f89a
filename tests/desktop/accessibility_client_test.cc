// The frames between velmora and its accessibility helper, and the client
// against a stand-in helper (fake_accessibility_helper.cc) that hangs, dies,
// breaks the pipe or garbles a frame when asked to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "desktop/accessibility.h"
#include "desktop/accessibility_protocol.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Builds a four-byte big-endian length prefix by hand, most significant byte first: size 5 gives
// bytes 0, 0, 0, 5.
std::string header(std::uint32_t size) {
  return {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
          static_cast<char>(size)};
}

// Each byte is appended on its own, and next() is asked after every one. It must answer ok with
// nothing until a frame is whole, then ok with the message. Splitting inside the multibyte
// character in "text" must not matter.
TEST(AccessibilityFrames, ArriveWholeHoweverTheBytesAreSplit) {
  const Json first = {{"id", 1}, {"text", "na\xc3\xafve"}};
  const Json second = {{"id", 2}};
  const std::string bytes = *encode_frame(first) + *encode_frame(second);
  FrameReader reader;
  std::vector<Json> seen;
  for (char byte : bytes) {
    reader.append(std::string_view(&byte, 1));
    auto message = reader.next();
    ASSERT_TRUE(message.ok()) << message.error();
    if (*message) seen.push_back(**message);
  }
  EXPECT_EQ(seen, (std::vector<Json>{first, second}));
  auto none = reader.next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// The oversized cases fail on the header alone, with no payload bytes present. A zero-length
// payload counts as not JSON, and valid JSON that is not an object is refused separately.
TEST(AccessibilityFrames, BadFramesAreRefused) {
  const struct {
    std::string bytes, error;
  } cases[] = {
      // Refused from the header alone, before a megabyte is waited for.
      {header(kMaxFrameBytes + 1), "accessibility helper protocol: a frame of 1048577 bytes is too large"},
      {header(0xffffffff) + "{}", "accessibility helper protocol: a frame of 4294967295 bytes is too large"},
      {header(5) + "{\"id\"", "accessibility helper protocol: a frame is not JSON"},
      {header(3) + "[1]", "accessibility helper protocol: a frame is not a JSON object"},
      {header(0), "accessibility helper protocol: a frame is not JSON"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.append(c.bytes);
    auto message = reader.next();
    ASSERT_FALSE(message.ok()) << c.error;
    EXPECT_EQ(message.error(), c.error);
  }
  // {"t":"..."}: 8 bytes around the text.
  EXPECT_TRUE(encode_frame(Json{{"t", std::string(kMaxFrameBytes - 8, 'a')}}).ok());
  // The 8 wrapping bytes make the first text a frame of exactly kMaxFrameBytes. One more character
  // crosses the limit, which the message reports as 1048577 bytes.
  EXPECT_THAT(encode_frame(Json{{"t", std::string(kMaxFrameBytes - 7, 'a')}}),
              test::FailsWith("accessibility helper protocol: a frame of 1048577 bytes is too large"));
}

TEST(AccessibilityMessages, RoundTrip) {
  // Round-trips a texts request with every field set. The checks show each one is read back
  // unchanged.
  HelperRequest request{.id = 9,
                        .read = HelperRead::Texts,
                        .max_text_chars = 10'000,
                        .announce = true,
                        .inherit = {"IsEnabled"}};
  auto read = request_from_json(request_to_json(request));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->id, 9u);
  EXPECT_EQ(read->read, HelperRead::Texts);
  EXPECT_EQ(read->max_text_chars, 10'000u);
  EXPECT_TRUE(read->announce);
  EXPECT_EQ(read->inherit, std::vector<std::string>{"IsEnabled"});

  const FocusedElementProperties field{
      .is_edit = true, .name = "Email", .help_text = "", .control_type = "entry", .is_password = false};
  const FocusedElementTexts texts{
      .value = "a", .text = "b \xe2\x80\x94", .element = ":1.7/org/a11y/atspi/accessible/12"};
  // Covers each body shape: properties present, properties absent, texts, texts with only
  // is_password set, an error, and a default-constructed body (id 6).
  const std::vector<HelperAnswer> answers = {
      {.id = 1, .body = std::optional<FocusedElementProperties>(field), .status_set = {"IsEnabled"}},
      {.id = 2, .body = std::optional<FocusedElementProperties>()},
      {.id = 3, .body = texts},
      {.id = 4, .body = FocusedElementTexts{.is_password = true}},
      {.id = 5, .body = accessibility_focus_error("no element has the focus")},
      {.id = 6},
  };
  for (const auto& answer : answers) {
    auto back = answer_from_json(answer_to_json(answer));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->id, answer.id);
    EXPECT_EQ(back->status_set, answer.status_set);
    // The alternative must match before std::get below, which would throw on a different
    // alternative.
    ASSERT_EQ(back->body.index(), answer.body.index()) << answer.id;
    if (auto* properties = std::get_if<std::optional<FocusedElementProperties>>(&back->body)) {
      const auto& expected = std::get<std::optional<FocusedElementProperties>>(answer.body);
      ASSERT_EQ(properties->has_value(), expected.has_value());
      if (*properties) {
        EXPECT_EQ((*properties)->name, expected->name);
        EXPECT_EQ((*properties)->help_text, expected->help_text);
        // automation_id and legacy_value were never set, so they must come back absent rather than
        // empty.
        EXPECT_EQ((*properties)->automation_id, std::nullopt);
        EXPECT_EQ((*properties)->control_type, expected->control_type);
        EXPECT_EQ((*properties)->is_password, expected->is_password);
      }
    } else if (auto* back_texts = std::get_if<FocusedElementTexts>(&back->body)) {
      const auto& expected = std::get<FocusedElementTexts>(answer.body);
      EXPECT_EQ(back_texts->is_password, expected.is_password);
      EXPECT_EQ(back_texts->value, expected.value);
      EXPECT_EQ(back_texts->text, expected.text);
      EXPECT_EQ(back_texts->legacy_value, std::nullopt);
      EXPECT_EQ(back_texts->element, expected.element);
    } else if (auto* error = std::get_if<Error>(&back->body)) {
      // The error is sent with the bare message but comes back carrying the "AT-SPI focused
      // element failed: " prefix.
      EXPECT_EQ(error->message, "AT-SPI focused element failed: no element has the focus");
    }
  }
}

TEST(AccessibilityMessages, SelectionRoundTrip) {
  auto read = request_from_json(request_to_json({.id = 3, .read = HelperRead::Selection}));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->read, HelperRead::Selection);

  // A selection with text, one whose text is empty, and no selection at all must each come back as
  // the same optional shape.
  const std::optional<FocusedSelection> answers[] = {
      FocusedSelection{.pid = 4242, .text = "picked \xe2\x80\x94 words"},
      FocusedSelection{.pid = 4242},
      std::nullopt,
  };
  for (const auto& selection : answers) {
    auto back = answer_from_json(answer_to_json({.id = 8, .body = selection}));
    ASSERT_TRUE(back.ok()) << back.error();
    auto* told = std::get_if<std::optional<FocusedSelection>>(&back->body);
    ASSERT_TRUE(told);
    ASSERT_EQ(told->has_value(), selection.has_value());
    if (*told) {
      EXPECT_EQ((*told)->pid, selection->pid);
      EXPECT_EQ((*told)->text, selection->text);
    }
  }
}

TEST(AccessibilityMessages, BadRequestsAreRefused) {
  const struct {
    Json message;
    std::string error;
  } cases[] = {
      {{{"read", "texts"}, {"max_text_chars", 5}}, "missing field `id`"},
      {{{"id", -1}, {"read", "status"}}, "accessibility helper protocol: negative id"},
      {{{"id", 1}, {"read", "everything"}}, "accessibility helper protocol: unknown read \"everything\""},
      {{{"id", 1}, {"read", "texts"}}, "missing field `max_text_chars`"},
      {{{"id", 1}, {"read", "texts"}, {"max_text_chars", "many"}},
       "invalid type: string \"many\", expected i64"},
      {{{"id", 1}, {"read", "status"}, {"inherit", "IsEnabled"}},
       "invalid type: string \"IsEnabled\", expected a sequence of strings"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(request_from_json(c.message), test::FailsWith(c.error)) << c.message.dump();
  // Answers are checked too: a texts body needs is_password, and a properties body needs is_edit.
  EXPECT_THAT(answer_from_json(Json{{"id", 1}, {"texts", {{"text", "no is_password"}}}}),
              test::FailsWith("missing field `is_password`"));
  EXPECT_THAT(answer_from_json(Json{{"id", 1}, {"properties", {{"name", "no is_edit"}}}}),
              test::FailsWith("missing field `is_edit`"));
}

// The limit counts UTF-8 characters, not bytes. A two-byte character, "t" and another two-byte
// character with max 2 keep the first three bytes. A four-byte character with max 1 keeps all four
// bytes and drops the "x".
TEST(AccessibilityMessages, TextsAreCutBetweenCharacters) {
  const struct {
    std::string text;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"", 0, ""},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_to_chars(c.text, c.max), c.out) << c.text << " " << c.max;
}

// --- the client against the stand-in helper

// The helper a texts answer names, and whether that process is gone (reaped,
// not a zombie).
struct HelperFacts {
  // 0 when the texts read failed or carried no text.
  pid_t pid = 0;
  std::string text;
};

HelperFacts facts_of(AccessibilityReader& reader) {
  auto texts = reader.focused_element_texts(100);
  if (!texts.ok() || !texts->text) return {};
  return {std::atoi(texts->text->c_str() + std::strlen("pid=")), *texts->text};
}

// A zombie still has a /proc entry, so absence there means the process was also reaped.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

std::unique_ptr<AccessibilityReader> fake_client(AccessibilityClientOptions options = {}) {
  return make_accessibility_client(VELMORA_FAKE_A11Y_HELPER, std::move(options));
}

TEST(AccessibilityClient, PassesTheHelpersAnswersOn) {
  auto reader = fake_client();
  auto field = focused_field_info(*reader);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->name, "Email");
  EXPECT_EQ(field->control_type, "text");
  const HelperFacts helper = facts_of(*reader);
  ASSERT_GT(helper.pid, 0) << helper.text;
  // Nothing of velmora's leaks into the helper but its socket.
  EXPECT_NE(helper.text.find(" fds=0,1,2,3"), std::string::npos) << helper.text;
  EXPECT_NE(helper.text.find(" announce=0 "), std::string::npos) << helper.text;

  // Destroying the client must end the helper and reap it.
  reader.reset();
  EXPECT_TRUE(gone(helper.pid)) << "the helper ends with its client";
}

// A read the helper fails in any way fails as a hung application's read, the
// helper is ended and reaped, and the next read has a fresh one.
TEST(AccessibilityClient, ALostHelperFailsItsReadAndIsReplaced) {
  const struct {
    std::size_t fault;
    const char* what;
  } faults[] = {{1, "never answers"}, {2, "dies"}, {3, "closes the socket"}, {4, "sends a bad frame"}};
  auto reader = fake_client();
  for (const auto& fault : faults) {
    const HelperFacts before = facts_of(*reader);
    ASSERT_GT(before.pid, 0) << fault.what;
    auto texts = reader->focused_element_texts(fault.fault);
    ASSERT_FALSE(texts.ok()) << fault.what;
    EXPECT_EQ(texts.error(), "AT-SPI focused element failed: the application did not answer in time")
        << fault.what;
    EXPECT_TRUE(gone(before.pid)) << fault.what << ": the lost helper is killed and reaped";
    const HelperFacts after = facts_of(*reader);
    ASSERT_GT(after.pid, 0) << fault.what;
    EXPECT_NE(after.pid, before.pid) << fault.what;
  }
}

TEST(AccessibilityClient, PropertiesOfAHungHelperAreNone) {
  auto reader = fake_client({.extra_args = {"--hang-properties"}});
  EXPECT_EQ(reader->focused_element_properties(), std::nullopt);
  EXPECT_GT(facts_of(*reader).pid, 0) << "the next read has a fresh helper";
}

TEST(AccessibilityClient, AHelperThatCannotStartFailsEveryRead) {
  // The path does not exist, so properties come back empty and texts fail with the init error
  // instead of a timeout.
  auto reader = make_accessibility_client("/nonexistent/velmora-a11y-helper");
  EXPECT_EQ(reader->focused_element_properties(), std::nullopt);
  auto texts = reader->focused_element_texts(100);
  ASSERT_FALSE(texts.ok());
  EXPECT_EQ(texts.error(), "AT-SPI init failed: cannot start the accessibility helper");
}

// What one helper turned on of the desktop's status, a fresh one takes over
// to put it back later.
TEST(AccessibilityClient, AFreshHelperInheritsTheStatusItsPredecessorSet) {
  // The announce callback is read at each request. The first helper sees announce=1 and nothing to
  // inherit. Once announcing is off and the helper is made to die (fault 2), its replacement sees
  // announce=0 but inherits IsEnabled, the status the first one set.
  std::atomic<bool> form_aware{true};
  auto reader = fake_client({.announce = [&] { return form_aware.load(); }});
  EXPECT_NE(facts_of(*reader).text.find(" announce=1 inherit= "), std::string::npos);
  form_aware = false;
  EXPECT_FALSE(reader->focused_element_texts(2).ok());  // the helper dies
  EXPECT_NE(facts_of(*reader).text.find(" announce=0 inherit=IsEnabled "), std::string::npos);
}

TEST(AccessibilityClient, ReadsFromManyThreadsAllGetAnswers) {
  // Four threads make 25 reads each on one client, so all 100 must be answered with a helper pid.
  auto reader = fake_client();
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (facts_of(*reader).pid > 0) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 100);
}

}  // namespace
}  // namespace velmora
