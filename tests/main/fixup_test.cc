/*
 * Tests FixupCapture against an in-memory database of dictations. find_fixup_match reads the
 * window in front and the copied selection from FixupSources, trims the selection and answers
 * no-selection, no-match, or match with the transcription it found. The fixture's sources return
 * the foreground and selection members, or throw when a flag is set, and the clock always says
 * kNow; dictate inserts rows dated the given seconds before it. run() starts a search, runs the
 * runtime until idle and returns the JSON, or "error: " and the message. The last test drives
 * handle_fixup_hotkey with an AppState and a fake shell to check what is stored, shown and
 * emitted.
 */
#include "main/fixup.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "db/transcriptions.h"
#include "main/app_state.h"
#include "main/idle_services.h"
#include "support/fake_shell.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

// The fixed clock; row ages are measured from it.
constexpr std::int64_t kNow = 1'700'000'000;

class FixupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(":memory:");
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    capture = std::make_unique<FixupCapture>(runtime, strand, *db,
                                             FixupSources{[this] {
                                                            if (foreground_throws) throw 1;
                                                            return foreground;
                                                          },
                                                          [this] {
                                                            if (capture_throws) throw 2;
                                                            return selection;
                                                          },
                                                          [] { return kNow; }});
  }

  // Raw and cleaned text are both set to the given text; the returned id is 0 when the insert
  // fails.
  std::int64_t dictate(std::string_view text, std::optional<std::string_view> app, std::int64_t seconds_ago) {
    auto id = insert_transcription(*db, {.raw_text = text,
                                         .cleaned_text = text,
                                         .model = "cloud",
                                         .source = "dictation",
                                         .created_at = kNow - seconds_ago,
                                         .app_bundle_id = app});
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }

  std::string run() {
    std::string answer;
    capture->find_fixup_match(
        [&](Result<OrderedJson> r) { answer = r ? json_dump(*r) : "error: " + r.error(); });
    runtime.run_until_idle();
    return answer;
  }

  testing::ManualRuntime runtime;
  Strand strand{runtime};
  bool foreground_throws = false;
  bool capture_throws = false;
  std::shared_ptr<LearningDb> db;
  // By default the code window is in front, so searches keep to that application's rows.
  std::optional<AppContext> foreground = AppContext{"code", "Code", std::nullopt};
  // By default nothing was copied.
  Result<std::optional<std::string>> selection = std::optional<std::string>();
  std::unique_ptr<FixupCapture> capture;
};

// The selection differs from the recent row by one letter and still matches it, while the two rows
// with the exact words are left out, one at 31 minutes old and one from mail.
TEST_F(FixupTest, KindsOfResult) {
  const auto recent = dictate("hello wrld from velmora", "code", 60);
  dictate("hello world from velmora", "code", 31 * 60);  // too old
  dictate("hello world from velmora", "mail", 60);       // another application

  const struct {
    std::optional<std::string> copied;
    std::string answer;
  } cases[] = {
      {std::nullopt, R"({"kind":"no-selection"})"},
      {" \n\t ", R"({"kind":"no-selection"})"},
      {"  something else entirely  ", R"({"kind":"no-match","selection":"something else entirely"})"},
      {"\nhello world from velmora ",
       R"({"kind":"match","transcription":{"id":)" + std::to_string(recent) + R"(,"created_at":)" +
           std::to_string(kNow - 60) +
           R"(,"cleaned_text":"hello wrld from velmora","app_bundle_id":"code"},"selection":"hello world from velmora"})"},
  };
  for (const auto& c : cases) {
    selection = c.copied;
    EXPECT_EQ(run(), c.answer) << c.copied.value_or("<none>");
  }
}

TEST_F(FixupTest, WindowFilterAndTies) {
  // A row 29 minutes old is still inside the window, so it ties with the 10 second one, and the
  // newer id is the match.
  dictate("the same words", "code", 29 * 60);
  const auto newer = dictate("the same words", "code", 10);
  selection = std::optional<std::string>("the same words");
  EXPECT_NE(run().find("\"id\":" + std::to_string(newer) + ","), std::string::npos);

  // With no window in front every application is searched.
  const auto mail = dictate("only in mail", "mail", 5);
  selection = std::optional<std::string>("only in mail");
  // The mail row is not found while code is in front.
  EXPECT_EQ(run(), R"({"kind":"no-match","selection":"only in mail"})");
  foreground.reset();
  EXPECT_NE(run().find("\"id\":" + std::to_string(mail) + ","), std::string::npos);
}

TEST_F(FixupTest, CaptureErrorsAndOverlap) {
  // A selection source that fails makes the search answer its error text.
  selection = Error{"clipboard unavailable"};
  EXPECT_EQ(run(), "error: clipboard unavailable");

  selection = std::optional<std::string>("x");
  std::vector<std::string> answers;
  const auto record = [&](Result<OrderedJson> r) {
    answers.push_back(r ? json_dump(*r) : "error: " + r.error());
  };
  capture->find_fixup_match(record);
  // The second call is answered with the refusal at once, before the first has run, which is why
  // it comes first in answers.
  capture->find_fixup_match(record);  // refused while the first runs
  runtime.run_until_idle();
  EXPECT_EQ(answers, (std::vector<std::string>{"error: a fix-up capture is already running",
                                               R"({"kind":"no-match","selection":"x"})"}));
}

TEST_F(FixupTest, WhateverIsThrownTheCaptureEndsWithAnAnswer) {
  // Discards the log lines the thrown values would produce.
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  selection = std::optional<std::string>("x");
  capture_throws = true;
  // Throwing a non-exception value from the copy still ends in an error answer with this fixed
  // text.
  EXPECT_EQ(run(), "error: copy join: unknown failure");

  // An application in front that cannot be told is no filter.
  capture_throws = false;
  foreground_throws = true;
  // A foreground source that throws is treated as no window in front, so every application is
  // searched, and "x" finds nothing.
  EXPECT_EQ(run(), R"({"kind":"no-match","selection":"x"})");
}

// A whitespace selection stores no-selection in pending_fixup, shows and focuses the fixup window
// and emits one event to it.
TEST_F(FixupTest, HotkeyStoresShowsAndEmits) {
  auto shell = std::make_shared<testing::FakeShell>();
  ASSERT_TRUE(shell->create_window({.label = "fixup", .visible = false}));
  testing::IdleServices services(runtime, shell, std::make_shared<FakeCaptureBackend>());
  AppState state(default_settings(), "/tmp/velmora-fixup-test", nullptr, db, nullptr, services.services());

  selection = std::optional<std::string>("  ");
  capture->handle_fixup_hotkey(state);
  runtime.run_until_idle();
  // Runs work that was posted to the shell, where the window steps and the emit run.
  shell->run_posted();
  ASSERT_TRUE(state.pending_fixup.get().has_value());
  EXPECT_EQ(json_dump(*state.pending_fixup.get()), R"({"kind":"no-selection"})");
  EXPECT_EQ(shell->operations, (std::vector<std::string>{"show fixup", "focus fixup"}));
  ASSERT_EQ(shell->emitted().size(), 1u);
  EXPECT_EQ(shell->emitted()[0].event, "fixup://event");

  // An error leaves the pending result and shows nothing.
  std::vector<std::string> errors;
  ScopedLogCapture logs([&](LogStream, std::string_view line) { errors.emplace_back(line); });
  selection = Error{"no clipboard"};
  capture->handle_fixup_hotkey(state);
  runtime.run_until_idle();
  shell->run_posted();
  // The error goes to the log only: no new event, and the earlier pending result stays.
  EXPECT_EQ(errors, std::vector<std::string>{"[velmora] Fixup error: no clipboard"});
  EXPECT_EQ(shell->emitted().size(), 1u);
  EXPECT_TRUE(state.pending_fixup.get().has_value());
}

}  // namespace
}  // namespace velmora
