/*
 * Tests the startup helpers: parsing the command line into a startup flag and a StartRequest, the
 * first main window's options, choosing the model folder, engine pre-warming, which windows hide
 * on close, reacting to a second start during a dictation, and the history warning. Logged
 * collects log lines for the tests that check output; the other tests compare return values
 * against tables.
 */
#include "main/startup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <any>
#include <typeindex>

#include "base/log.h"
#include "main/setup.h"
#include "support/fake_shell.h"

namespace velmora {
namespace {

struct Logged {
  std::vector<std::string> out, err;
  // Sorts each captured line by its LogStream, so tests can check that a line went to out and not
  // to err.
  ScopedLogCapture capture{[this](LogStream stream, std::string_view line) {
    (stream == LogStream::Out ? out : err).emplace_back(line);
  }};
};

TEST(StartupFlag, ExactArgumentOnly) {
  const struct {
    std::vector<std::string> arguments;
    bool flag;
  } cases[] = {
      {{"/usr/bin/velmora"}, false},
      {{"/usr/bin/velmora", "--startup"}, true},
      {{"/usr/bin/velmora", "-x", "--startup", "y"}, true},
      {{"/usr/bin/velmora", "--STARTUP"}, false},
      {{"/usr/bin/velmora", "--startup=1"}, false},
      {{"/usr/bin/velmora", "-startup"}, false},
  };
  // Only the exact argument --startup sets the flag, at any position after the program path. A
  // different case, an =value suffix or a single dash does not count.
  for (const auto& c : cases) EXPECT_EQ(has_startup_flag(c.arguments), c.flag) << c.arguments.back();
}

TEST(StartRequest, HelpAndVersionEndTheStartAndAnUnknownArgumentIsRefused) {
  using Kind = StartRequest::Kind;
  // Reading starts after the program path, and the first argument that decides the kind ends the
  // scan. So --help before --bogus gives Help, while an unknown argument before --help is refused.
  // --startup decides nothing, so a later --version still wins. An empty string is an unknown
  // option.
  const struct {
    std::vector<std::string> arguments;
    StartRequest request;
  } cases[] = {
      {{"/usr/bin/velmora"}, {Kind::Run}},
      {{"/usr/bin/velmora", "--startup"}, {Kind::Run}},
      {{"/usr/bin/velmora", "--startup", "--startup"}, {Kind::Run}},
      {{"/usr/bin/velmora", "--help"}, {Kind::Help}},
      {{"/usr/bin/velmora", "-h"}, {Kind::Help}},
      {{"/usr/bin/velmora", "--version"}, {Kind::Version}},
      {{"/usr/bin/velmora", "--startup", "--version", "--help"}, {Kind::Version}},
      // Near misses are refused, and the first argument that decides wins.
      {{"/usr/bin/velmora", "--HELP", "--help"}, {Kind::UnknownOption, "--HELP"}},
      {{"/usr/bin/velmora", "--startup=1"}, {Kind::UnknownOption, "--startup=1"}},
      {{"/usr/bin/velmora", "--startup", "help"}, {Kind::UnknownOption, "help"}},
      {{"/usr/bin/velmora", "--help", "--bogus"}, {Kind::Help}},
      {{"/usr/bin/velmora", ""}, {Kind::UnknownOption, ""}},
      // The program's own path is no argument, whatever it is called.
      {{"--help"}, {Kind::Run}},
  };
  for (const auto& c : cases) EXPECT_EQ(start_request(c.arguments), c.request) << c.arguments.back();
}

// The main window is made before the rest of the desktop: maximised from the
// start, but never when a start at login is about to hide it.
TEST(StartupMainWindow, MaximisedUnlessHiddenAtLogin) {
  const struct {
    bool at_login;
    bool hidden_on_login;
    bool maximized;
  } cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
  // Only a login start with start_hidden_on_login set gives an unmaximised window. Every case is
  // labelled main and starts visible.
  for (const auto& c : cases) {
    Settings settings = default_settings();
    settings.start_hidden_on_login = c.hidden_on_login;
    const WindowOptions options = startup_main_window(settings, c.at_login);
    EXPECT_EQ(options.maximized, c.maximized) << c.at_login << c.hidden_on_login;
    EXPECT_EQ(options.label, "main");
    EXPECT_TRUE(options.visible);
  }
}

TEST(ModelDir, TrimmedSettingOrTheDataFolder) {
  Settings settings = default_settings();
  const std::filesystem::path data = "/data/com.velmora.app";
  EXPECT_EQ(resolve_model_dir(settings, data), data);
  // A setting made only of whitespace, including a no-break space, counts as unset and falls back
  // to the data folder. Any other value is trimmed at both ends.
  settings.model_dir = " \t\u00a0";
  EXPECT_EQ(resolve_model_dir(settings, data), data);
  settings.model_dir = "  /models/my dir  ";
  EXPECT_EQ(resolve_model_dir(settings, data), "/models/my dir");
  // debug_path wraps the path in double quotes and puts a backslash before each backslash and
  // double quote, so a\"b becomes a \\\"b inside the quotes.
  EXPECT_EQ(debug_path("C:\\Users\\a \"b\""), R"("C:\\Users\\a \"b\"")");
}

// Records every folder prepare receives and fails on demand, so the test can tell whether
// prewarm_engine reached prepare and what it logged.
class RecordingEngine final : public TranscriptionEngine {
 public:
  std::vector<std::filesystem::path> prepared;
  bool fails = false;
  std::type_index type_id() const override { return typeid(RecordingEngine); }
  Result<void> prepare(const std::filesystem::path& dir) override {
    prepared.push_back(dir);
    if (fails) return fail("no model");
    return success();
  }
  Result<std::string> transcribe(std::vector<float>, TranscribeOptions) override { return std::string(); }
  bool supports_partials() const override { return false; }
  bool second_capability() const override { return false; }
  std::any as_any() override { return this; }
};

TEST(PrewarmEngine, SkipsAMissingFolderAndReportsPrepare) {
  auto engine = std::make_shared<RecordingEngine>();
  Logged logs;
  // A missing folder is skipped with an out line before prepare is called. A successful prepare
  // logs to out, and a failing one logs its error to err.
  prewarm_engine("/nonexistent/velmora-models/", engine);
  EXPECT_TRUE(engine->prepared.empty());
  prewarm_engine(std::filesystem::temp_directory_path(), engine);
  engine->fails = true;
  prewarm_engine(std::filesystem::temp_directory_path(), engine);
  EXPECT_EQ(logs.out, (std::vector<std::string>{"[velmora] Skipping pre-warm: model not downloaded yet",
                                                "[velmora] Whisper model pre-warmed"}));
  EXPECT_EQ(logs.err, std::vector<std::string>{"[velmora] Pre-warm failed: no model"});
}

// Closing main or fixup is turned into a hide with an out line and returns true. overlay and
// captions return false and log nothing.
TEST(WindowRules, CloseHidesOnlyMainAndFixup) {
  testing::FakeShell shell;
  for (const char* label : {"main", "fixup", "overlay", "captions"})
    ASSERT_TRUE(shell.create_window({.label = label}));
  Logged logs;
  EXPECT_TRUE(hide_on_close(shell, "main"));
  EXPECT_TRUE(hide_on_close(shell, "fixup"));
  EXPECT_FALSE(hide_on_close(shell, "overlay"));
  EXPECT_FALSE(hide_on_close(shell, "captions"));
  EXPECT_EQ(logs.out,
            (std::vector<std::string>{"[velmora] main window hidden", "[velmora] fixup window hidden"}));
  EXPECT_FALSE(shell.visible["main"]);

  // show_main_window shows main and then focuses it. With no main window it does nothing and logs
  // no error.
  show_main_window(shell);
  EXPECT_TRUE(shell.visible["main"]);
  EXPECT_EQ(shell.operations.back(), "focus main");

  testing::FakeShell empty;
  show_main_window(empty);
  EXPECT_TRUE(empty.operations.empty());
  EXPECT_TRUE(logs.err.empty());
}

// Steps: a recording state ("Recording", "Transcribing", "Ready") sent as
// "recording-state", or "start" for another start of velmora.
TEST(StartedAgain, TheMainWindowWaitsForTheDictationToEnd) {
  // A start during Recording or Transcribing logs the deferred line and waits. The next Ready
  // shows and focuses main once, however many starts came in between, and then clears the wait. A
  // start while idle shows main at once. The Ready reaction is posted, so its line follows an
  // immediate start's line, as in "during one, then after it".
  const std::vector<std::string> shown = {"show main", "focus main"};
  const std::string deferred =
      "[velmora] Started again during a dictation: the main window is shown once it is over";
  const std::string over = "[velmora] The dictation is over: showing the main window";
  const std::string at_once = "[velmora] Started again: showing the main window";
  const struct {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> operations;
    std::vector<std::string> lines;
  } cases[] = {
      {"no dictation yet", {"start"}, shown, {at_once}},
      {"after a dictation", {"Recording", "Transcribing", "Ready", "start"}, shown, {at_once}},
      {"while recording", {"Recording", "start"}, {}, {deferred}},
      {"while transcribing", {"Recording", "Transcribing", "start"}, {}, {deferred}},
      {"twice during one dictation",
       {"Recording", "start", "Transcribing", "start", "Ready"},
       shown,
       {deferred, over}},
      {"during one, then after it",
       {"Transcribing", "start", "Ready", "start"},
       {"show main", "focus main", "show main", "focus main"},
       {deferred, at_once, over}},
      {"a dictation that follows the shown one",
       {"Recording", "start", "Ready", "Recording", "Ready"},
       shown,
       {deferred, over}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeShell shell;
    ASSERT_TRUE(shell.create_window({.label = "main", .visible = false}));
    Logged logs;
    const auto started_again = started_again_handler(shell);
    for (const auto& step : c.steps) {
      if (step == "start")
        started_again();
      else
        shell.emit("recording-state", Json(step));
    }
    // Window operations and the over line come from posted work, so they are checked only after
    // run_posted.
    shell.run_posted();
    EXPECT_EQ(shell.operations, c.operations);
    EXPECT_EQ(logs.out, c.lines);
  }
}

// Only an in-memory fallback or a read-only file gives a warning, and only the first puts the
// cause in brackets. A newer schema or no problem gives none.
TEST(HistoryWarning, ToldOnlyWhenNothingOfTheRunIsKept) {
  using Kind = DbWriteProblem::Kind;
  const struct {
    std::optional<DbWriteProblem> problem;
    std::optional<std::string> warning;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {DbWriteProblem{Kind::InMemory, "file is not a database"},
       "History will not be kept this session: velmora could not open its database (file is not a "
       "database)."},
      {DbWriteProblem{Kind::ReadOnly, "the database file is read-only"},
       "History will not be kept this session: the database file is read-only."},
      {DbWriteProblem{Kind::NewerSchema, "the database was written by a newer version of velmora"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case opens a fresh in-memory connection, so only the DbWriteProblem handed to
    // LearningDb changes what history_warning returns.
    auto connection = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(connection);
    const LearningDb db(std::move(*connection), c.problem);
    EXPECT_EQ(history_warning(db), c.warning) << (c.problem ? c.problem->cause : "no problem");
  }
}

}  // namespace
}  // namespace velmora
