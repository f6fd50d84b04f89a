/*
 * Tests the auto-learn watcher. After a dictation is pasted, it reads the focused text control at
 * the start and on each tick. It ends when an edit settles, when the focus leaves the application,
 * when too many captures lack the paste, or at a time limit, and then diffs the paste against the
 * captured text to store word corrections. ScriptedDesktop answers each foreground query and text
 * read from a list of ticks. ScriptedInput says whether the user pressed keys in a process.
 * RecordedEvents and OrderedLog capture output. World binds these to a real SQLite file and a
 * manual runtime whose time the tests move by hand. Further tests cover whether to spawn,
 * finalize's outcomes, the paste list and log escaping.
 */
#include "recorder/autolearn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "db/corrections.h"
#include "db/db_fixture.h"
#include "db/profiles.h"
#include "db/sqlite.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The fields are app id, display name and window title, in the order foreground_window reads them.
const AppContext kEditor{"editor", "Editor", "notes.txt"};
const AppContext kBrowser{"browser", "Browser", std::nullopt};

// What the focused control gives on one tick, and which control it is when
// the reader can tell.
struct Read {
  // Text gives a value, and Nothing a read that succeeds with no value. Error returns a failed
  // result, and Throw raises from the reader, to check that the watcher outlives it.
  enum Kind { Text, Nothing, Error, Throw } kind = Nothing;
  std::string text;
  std::optional<std::string> element;
};
// Without an element the reader cannot tell controls apart; the _of forms name the control.
Read text(std::string t) { return {Read::Text, std::move(t)}; }
Read text_of(std::string element, std::string t) { return {Read::Text, std::move(t), std::move(element)}; }
Read nothing() { return {Read::Nothing, {}}; }
Read nothing_of(std::string element) { return {Read::Nothing, {}, std::move(element)}; }
Read read_error(std::string t) { return {Read::Error, std::move(t)}; }
Read throws(std::string t) { return {Read::Throw, std::move(t)}; }

struct Tick {
  std::optional<AppContext> app;
  Read read;
  // Where the user pressed a key or a button before this tick's read.
  std::optional<AppContext> pressed_in = std::nullopt;
};
// elsewhere() puts the browser in front by default, and nullopt means no window is in front at
// all.
Tick in_editor(Read read) { return {kEditor, std::move(read)}; }
Tick elsewhere(std::optional<AppContext> app = kBrowser) { return {std::move(app), nothing()}; }
// The press lands in the editor unless another application is given.
Tick pressing(Tick tick, AppContext in = kEditor) {
  tick.pressed_in = std::move(in);
  return tick;
}

// Each application's windows belong to one process of its own.
std::int64_t pid_of(const AppContext& app) { return app.app_id == "editor" ? 11 : 22; }

// The desktop as the watcher sees it, one scripted tick per foreground query:
// first what it finds at the start, then the ticks; after them, `rest`
// repeats.
class ScriptedDesktop final : public ForegroundWindowQuery, public AccessibilityReader {
 public:
  ScriptedDesktop(std::vector<Tick> ticks, Tick rest, Tick start)
      : m_ticks(std::move(ticks)), m_rest(std::move(rest)), m_start(std::move(start)) {}

  // Each call counts as one query, and the count picks the scripted tick. With no app in front,
  // the query fails.
  Result<ForegroundWindow> foreground_window() override {
    ++queries;
    const auto& app = current().app;
    if (!app) return fail("no window is in front");
    ForegroundWindow window{app->title.value_or(""), "/usr/bin/" + app->app_id, app->app_name};
    // The pid ties the window to the presses that ScriptedInput reports.
    window.owner.pid = pid_of(*app);
    return window;
  }
  // No control properties are ever given, so only the texts are used.
  std::optional<FocusedElementProperties> focused_element_properties() override { return std::nullopt; }
  // The size argument is ignored; the scripted text is returned whole.
  Result<FocusedElementTexts> focused_element_texts(std::size_t) override {
    ++reads;
    const Read& read = current().read;
    FocusedElementTexts texts{.element = read.element};
    switch (read.kind) {
      case Read::Text:
        texts.value = read.text;
        return texts;
      case Read::Nothing:
        return texts;
      case Read::Error:
        return fail("{}", read.text);
      case Read::Throw:
        throw std::runtime_error(read.text);
    }
    return texts;
  }

  // The ticks the watcher has run.
  std::uint32_t ticks() const { return queries > 0 ? queries - 1 : 0; }

  // Whether the user has pressed anything in the process `pid` up to now.
  bool pressed_by_now(std::int64_t pid) const {
    const auto in = [pid](const Tick& tick) { return tick.pressed_in && pid_of(*tick.pressed_in) == pid; };
    if (queries == 0) return false;
    if (in(m_start)) return true;
    for (std::size_t i = 0; i + 1 < queries && i < m_ticks.size(); ++i)
      if (in(m_ticks[i])) return true;
    return queries - 1 > m_ticks.size() && in(m_rest);
  }

  std::uint32_t queries = 0;
  std::uint32_t reads = 0;

 private:
  // Queries 0 and 1 return the start, query k up to size + 1 returns ticks[k - 2], and later
  // queries return the rest tick. For example, with two ticks: query 2 is ticks[0], query 3 is
  // ticks[1], and query 4 onward is the rest.
  const Tick& current() const {
    if (queries <= 1) return m_start;
    return queries - 1 <= m_ticks.size() ? m_ticks[queries - 2] : m_rest;
  }
  std::vector<Tick> m_ticks;
  Tick m_rest;
  Tick m_start;
};

// The desktop's presses as the scripted ticks say; a mark that the desktop
// does not answer when told so.
class ScriptedInput final : public RawInput {
 public:
  ScriptedInput(std::shared_ptr<ScriptedDesktop> desktop, bool answers)
      : m_desktop(std::move(desktop)), m_answers(answers) {}
  void on_key(KeyHandler) override {}
  // Every call is counted, answered or not. A failing mark stands for a desktop whose input did
  // not answer.
  Result<InputMark> mark() override {
    ++marks;
    if (!m_answers) return fail("the desktop's input did not answer in time");
    return InputMark{7};
  }
  // The answer comes from the desktop's scripted presses in the owner's process, up to the current
  // query. The mark must be the one that mark() gave.
  bool edited_since(const InputMark& mark, const WindowOwner& owner) const override {
    EXPECT_EQ(mark.edits, 7u);
    return m_desktop->pressed_by_now(owner.pid);
  }
  int marks = 0;

 private:
  std::shared_ptr<ScriptedDesktop> m_desktop;
  bool m_answers;
};

struct Event {
  std::string name;
  Json payload;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.name << " " << e.payload.dump();
}

class RecordedEvents final : public EventEmitter {
 public:
  // Payloads are stored parsed so scenarios can compare events as values.
  void emit(std::string_view event, const Json& payload) override {
    events.push_back({std::string(event), payload});
  }
  // The payload is kept twice: parsed for comparing with other events, and as sent to check its
  // key order.
  void emit_ordered(std::string_view event, const OrderedJson& payload) override {
    events.push_back({std::string(event), Json::parse(payload.dump())});
    ordered.push_back(payload.dump());
  }
  std::vector<Event> events;
  std::vector<std::string> ordered;  // payloads whose key order matters, as sent
};

// Every log line in order, with its stream.
struct Line {
  LogStream stream;
  std::string text;
};
class OrderedLog {
 public:
  // Every line is captured while the object lives, in order and with its stream. has() needs an
  // exact match.
  OrderedLog()
      : m_capture([this](LogStream s, std::string_view l) {
          lines.push_back({s, std::string(l)});
        }) {}
  std::vector<Line> lines;
  bool has(LogStream stream, std::string_view text) const {
    for (const Line& l : lines)
      if (l.stream == stream && l.text == text) return true;
    return false;
  }

 private:
  ScopedLogCapture m_capture;
};

// The paste and the edit differ in one word, Jon to John, and are 39 and 40 characters long.
const std::string kPasted = "Please send the report to Jon tomorrow.";
const std::string kEdited = "Please send the report to John tomorrow.";
const Json kApplied = {{"count", 1}, {"app", "Editor"}, {"sample_wrong", "Jon"}, {"sample_right", "John"}};
// A learned edit emits these two events in this order: the changed count, then the applied
// summary.
const std::vector<Event> kLearnedEvents = {{"learning://changed", 1}, {"auto-learn://applied", kApplied}};

struct Learned {
  std::string wrong, right, source;
  bool operator==(const Learned&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Learned& l) { return out << l.wrong << "->" << l.right; }

// One watcher's world: a real database file with the pasted dictation, a
// scripted desktop, a manual runtime and the recorded events.
class World {
 public:
  // A real database file is opened and migrated. Its open's log lines go to quiet. Failure throws,
  // since gtest assertions cannot be used in a constructor.
  explicit World(std::vector<Tick> ticks = {}, Tick rest = in_editor(nothing()),
                 Tick start = in_editor(nothing()))
      : desktop(std::make_shared<ScriptedDesktop>(std::move(ticks), std::move(rest), std::move(start))) {
    testing::LogLines quiet;
    auto opened = open_db((dir.path() / "velmora.sqlite").string());
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
  }

  // A fresh start on the same file: opening and migrating a database costs far
  // more than the watcher itself.
  void reset(std::vector<Tick> ticks, Tick rest, Tick start = in_editor(nothing())) {
    // Every learning table is emptied and every collaborator replaced, but input_answers is kept,
    // so tests that use it set it on each case.
    testing::exec(*db,
                  "DELETE FROM vocabulary; DELETE FROM vocabulary_tombstones; DELETE FROM corrections; "
                  "DELETE FROM correction_tombstones; DELETE FROM transcriptions; DELETE FROM app_profiles;");
    desktop = std::make_shared<ScriptedDesktop>(std::move(ticks), std::move(rest), std::move(start));
    events = std::make_shared<RecordedEvents>();
    pastes = std::make_shared<AutoLearnPastes>();
    ended.clear();
    runtime = std::make_unique<testing::ManualRuntime>();
  }

  // A new ScriptedInput is made on each call when input_answers is set, so its mark count covers
  // one watch. The clock is fixed, and each end of the watcher is recorded.
  AutoLearnServices services() {
    AutoLearnServices s;
    s.runtime = runtime.get();
    s.events = events;
    s.db = db;
    s.foreground = desktop.get();
    s.accessibility = desktop.get();
    s.unix_now = [] { return std::int64_t{1'700'000'000}; };
    s.on_end = [this](AutoLearnEnd how) { ended.push_back(how); };
    s.pastes = pastes;
    if (input_answers) {
      input = std::make_shared<ScriptedInput>(desktop, *input_answers);
      s.input = input.get();
    }
    return s;
  }

  // The text is stored as both raw and cleaned for the editor app, and the new row id is returned
  // for the watcher and finalize to update.
  std::int64_t add_transcription(const std::string& text) {
    return db->with_connection([&](sql::Connection& connection) -> std::int64_t {
      auto inserted = connection.execute(
          "INSERT INTO transcriptions (created_at, raw_text, cleaned_text, app_bundle_id, model, "
          "duration_ms, "
          "latency_ms, source) VALUES (100, ?1, ?1, 'editor', 'm', 0, 0, 'cloud')",
          text);
      if (!inserted) throw std::runtime_error(inserted.error());
      return connection.last_insert_rowid();
    });
  }

  // Spawns a watcher, with the input marked as at the paste, and moves time
  // on until it ends (or far past its limit).
  void watch(const std::string& pasted, std::optional<AppContext> ctx = kEditor) {
    transcription_id = add_transcription(pasted);
    const AutoLearnServices watched = services();
    std::optional<InputMark> pasted_at;
    if (watched.input) {
      // A failed mark leaves pasted_at empty, as when the desktop cannot tell presses apart.
      if (auto mark = watched.input->mark()) pasted_at = *mark;
    }
    spawn_autolearn_watcher(watched, transcription_id, pasted, std::move(ctx), pasted_at);
    // This runs the spawn's immediate work, the start read, before any tick.
    runtime->run_until_idle();
    // The loop is capped at 100 ticks so a watcher that never ends cannot hang the test. It stops
    // early once the watcher reports an end or has no timer left.
    for (int i = 0; i < 100 && ended.empty() && runtime->pending_timers() > 0; ++i)
      runtime->advance(kAutoLearnTick);
  }

  // These are the editor's stored corrections, as wrong, right and source triples in the order
  // returned.
  std::vector<Learned> learned() {
    auto rows = corrections_for_app(*db, "editor", -1);
    if (!rows) throw std::runtime_error(rows.error());
    std::vector<Learned> out;
    for (const auto& r : *rows) out.push_back({r.wrong, r.right, r.source});
    return out;
  }

  // A null final_text gives nullopt, meaning the watcher never stored an edited text for the row.
  std::optional<std::string> final_text() {
    return db->with_connection([&](sql::Connection& connection) -> std::optional<std::string> {
      auto row =
          connection.query_row("SELECT final_text FROM transcriptions WHERE id = ?1", transcription_id);
      if (!row) throw std::runtime_error(row.error());
      auto value = row->column_optional_text(0);
      return value ? *value : std::nullopt;
    });
  }

  testing::TempDir dir;
  std::shared_ptr<LearningDb> db;
  std::unique_ptr<testing::ManualRuntime> runtime = std::make_unique<testing::ManualRuntime>();
  std::shared_ptr<ScriptedDesktop> desktop;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<AutoLearnPastes> pastes = std::make_shared<AutoLearnPastes>();
  std::vector<AutoLearnEnd> ended;
  std::int64_t transcription_id = 0;
  // Set: the watcher hears of the user's presses, and the mark is answered or not.
  std::optional<bool> input_answers;
  std::shared_ptr<ScriptedInput> input;
};

// Each capture differs from the one before in its last mark, alternating ". " and "!", so no
// capture ever repeats and the edit never settles. Jon to John is in every one.
std::vector<Tick> alternating_edits(int n) {
  std::vector<Tick> ticks;
  for (int i = 0; i < n; ++i)
    ticks.push_back(
        in_editor(text("Please send the report to John tomorrow" + std::string(i % 2 ? "!" : "."))));
  return ticks;
}

// ticks_run counts ticks after the start read, and every scenario's start field is empty. Settling
// needs the same capture on two more ticks: in the first scenario the edit appears at tick 2 and
// settles at tick 4. Five captures without the paste give up at tick 5. Only captured text counts
// toward that; failed reads, throws and empty reads do not. The time limit comes at tick 40.
TEST(AutoLearnWatcher, Scenarios) {
  const std::string unrelated = "Something else entirely, typed by hand";
  const std::string long_capture = kEdited + "\n" + std::string(10'001, 'x');
  const struct {
    std::string_view name;
    std::vector<Tick> ticks;
    Tick rest;
    AutoLearnEnd end;
    std::uint32_t ticks_run;
    std::vector<Event> events;
    std::vector<Learned> learned;
  } scenarios[] = {
      {"an edit settles",
       {in_editor(text(kPasted)), in_editor(text(kEdited)), in_editor(text(kEdited)),
        in_editor(text(kEdited))},
       in_editor(nothing()),
       AutoLearnEnd::Settled,
       4,
       kLearnedEvents,
       {{"Jon", "John", "auto"}}},
      {"the paste stays as it was",
       {in_editor(text(kPasted)), in_editor(text(kPasted)), in_editor(text(kPasted))},
       in_editor(nothing()),
       AutoLearnEnd::Settled,
       3,
       {},
       {}},
      {"five captures without the paste give up",
       {},
       in_editor(text(unrelated)),
       AutoLearnEnd::GaveUp,
       5,
       {{"toast",
         "Auto-learn can't read text in Editor. Use the fix-up hotkey to teach velmora edits there."}},
       {}},
      {"failed reads and missing elements never end it early",
       {in_editor(read_error("boom")), in_editor(throws("kaput")), in_editor(nothing()),
        in_editor(text(unrelated)), in_editor(text(unrelated)), in_editor(text(unrelated)),
        in_editor(text(unrelated))},
       in_editor(nothing()),
       AutoLearnEnd::TimeLimit,
       40,
       {},
       {}},
      {"an anchored capture resets the misses but not the idle count",
       {in_editor(text(unrelated)), in_editor(text(unrelated)), in_editor(text(unrelated)),
        in_editor(text(unrelated)), in_editor(text(kPasted)), in_editor(text(unrelated)),
        in_editor(text(unrelated)), in_editor(text(unrelated)), in_editor(text(unrelated)),
        in_editor(text(kPasted)), in_editor(text(kPasted))},
       in_editor(nothing()),
       AutoLearnEnd::Settled,
       11,
       {},
       {}},
      {"a new edit resets the idle count",
       {in_editor(text(kPasted)), in_editor(text(kPasted)), in_editor(text(kEdited)),
        in_editor(text(kEdited)), in_editor(text(kEdited))},
       in_editor(nothing()),
       AutoLearnEnd::Settled,
       5,
       kLearnedEvents,
       {{"Jon", "John", "auto"}}},
      {"leaving with an edit pending learns at once",
       {in_editor(text(kEdited)), elsewhere()},
       in_editor(nothing()),
       AutoLearnEnd::LeftApplication,
       2,
       kLearnedEvents,
       {{"Jon", "John", "auto"}}},
      {"no window in front counts as leaving",
       {in_editor(text(kEdited)), elsewhere(std::nullopt)},
       in_editor(nothing()),
       AutoLearnEnd::LeftApplication,
       2,
       kLearnedEvents,
       {{"Jon", "John", "auto"}}},
      {"an application of the same name but another id is elsewhere",
       {in_editor(text(kEdited)), elsewhere(AppContext{"editor-beta", "Editor", std::nullopt})},
       in_editor(nothing()),
       AutoLearnEnd::LeftApplication,
       2,
       kLearnedEvents,
       {{"Jon", "John", "auto"}}},
      {"leaving before any capture only waits",
       {elsewhere(), elsewhere(std::nullopt), elsewhere(), in_editor(text(kEdited)), in_editor(text(kEdited)),
        in_editor(text(kEdited))},
       in_editor(nothing()),
       AutoLearnEnd::Settled,
       6,
       kLearnedEvents,
       {{"Jon", "John", "auto"}}},
      {"leaving after an unedited capture only waits",
       {in_editor(text("Please  send the report\nto Jon tomorrow."))},
       elsewhere(),
       AutoLearnEnd::TimeLimit,
       40,
       {},
       {}},
      {"edits that never settle are learned from the latest capture at the time limit",
       alternating_edits(40),
       in_editor(nothing()),
       AutoLearnEnd::TimeLimit,
       40,
       kLearnedEvents,
       {{"Jon", "John", "auto"}}},
      {"a capture too long to analyse teaches nothing",
       {in_editor(text(long_capture)), in_editor(text(long_capture)), in_editor(text(long_capture))},
       in_editor(nothing()),
       AutoLearnEnd::Settled,
       3,
       {},
       {}},
  };
  // One World is reused across the scenarios; reset empties it between them.
  World world;
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    world.reset(s.ticks, s.rest);
    // Each scenario gets its own capture, so the line checks below cover only its lines.
    OrderedLog log;
    world.watch(kPasted);
    ASSERT_EQ(world.ended.size(), 1u);
    EXPECT_EQ(world.ended[0], s.end);
    EXPECT_EQ(world.desktop->ticks(), s.ticks_run);
    EXPECT_EQ(world.events->events, s.events);
    EXPECT_EQ(world.learned(), s.learned);
    // No timer is left, so the watcher stops ticking at each kind of end.
    EXPECT_EQ(world.runtime->pending_timers(), 0u);
    // Captures hold newlines, yet every log line must stay a single line.
    for (const Line& line : log.lines) {
      EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find('\r'), std::string::npos) << line.text;
    }
  }
}

// Only what the user changed with their own keys or mouse is learned: a
// field that rewrites the paste by itself teaches nothing.
TEST(AutoLearnWatcher, LearnsOnlyTheUsersOwnChanges) {
  const std::string rewritten = "Please send the report to Jon tomorrow!";
  const std::string rewritten_then_edited = "Please send the report to John tomorrow!";
  const std::vector<Learned> jon_to_john = {{"Jon", "John", "auto"}};
  const struct {
    std::string_view name;
    bool answers;
    std::vector<Tick> ticks;
    Tick rest;
    AutoLearnEnd end;
    std::vector<Learned> learned;
    std::optional<std::string> final_text;
  } cases[] = {
      {"a change with no key or button pressed is the application's own",
       true,
       {in_editor(text(kEdited))},
       in_editor(text(kEdited)),
       AutoLearnEnd::Settled,
       {},
       std::nullopt},
      {"a key pressed in the application makes it the user's",
       true,
       {pressing(in_editor(text(kEdited)))},
       in_editor(text(kEdited)),
       AutoLearnEnd::Settled,
       jon_to_john,
       kEdited},
      {"a press after the change still makes it the user's",
       true,
       {in_editor(text(kPasted)), pressing(in_editor(text(kEdited)))},
       in_editor(text(kEdited)),
       AutoLearnEnd::Settled,
       jon_to_john,
       kEdited},
      {"a press in another application does not count",
       true,
       {pressing(in_editor(text(kEdited)), kBrowser)},
       in_editor(text(kEdited)),
       AutoLearnEnd::Settled,
       {},
       std::nullopt},
      {"the application's rewrite, then the user's edit: only the user's is learned",
       true,
       {in_editor(text(rewritten)), in_editor(text(rewritten)),
        pressing(in_editor(text(rewritten_then_edited)))},
       in_editor(text(rewritten_then_edited)),
       AutoLearnEnd::Settled,
       jon_to_john,
       rewritten_then_edited},
      {"leaving after the application's own change has nothing pending",
       true,
       {in_editor(text(kEdited))},
       elsewhere(),
       AutoLearnEnd::TimeLimit,
       {},
       std::nullopt},
      {"when the desktop cannot mark the presses, every change counts as the user's",
       false,
       {in_editor(text(kEdited))},
       in_editor(text(kEdited)),
       AutoLearnEnd::Settled,
       jon_to_john,
       kEdited},
  };
  World world;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.reset(c.ticks, c.rest, in_editor(text(kPasted)));
    world.input_answers = c.answers;
    world.watch(kPasted);
    // The single mark is the one watch takes at the paste; the watcher takes none of its own.
    EXPECT_EQ(world.input->marks, 1);
    EXPECT_EQ(world.ended, std::vector<AutoLearnEnd>{c.end});
    EXPECT_EQ(world.learned(), c.learned);
    EXPECT_EQ(world.final_text(), c.final_text);
  }
}

// Tick 1's change with no press is logged as the application's own. Settling then compares against
// it, so differs is false at tick 3.
TEST(AutoLearnWatcher, SaysWhenAChangeIsTheApplicationsOwn) {
  World world({in_editor(text(kEdited))}, in_editor(text(kEdited)), in_editor(text(kPasted)));
  world.input_answers = true;
  OrderedLog log;
  world.watch(kPasted);
  EXPECT_TRUE(
      log.has(LogStream::Out,
              "[autolearn] tick 1: editor changed the paste with no key or button that edits pressed there "
              "since: its own change, not learned"));
  EXPECT_TRUE(log.has(LogStream::Out, "[autolearn] tick 3: idle threshold reached (differs=false)"));
  // What was pasted or typed is never in the log.
  for (const Line& line : log.lines) EXPECT_EQ(line.text.find("John"), std::string::npos) << line.text;
}

// The start read happens at spawn, on the blocking pool. The first tick comes 1500 ms later:
// nothing at 1499 ms, one more query and read at 1500 ms.
TEST(AutoLearnWatcher, ReadsTheFieldAtTheStartAndTicksOneTickLater) {
  World world({in_editor(text(kPasted))});
  OrderedLog log;
  world.transcription_id = world.add_transcription(kPasted);
  spawn_autolearn_watcher(world.services(), world.transcription_id, kPasted, kEditor);
  world.runtime->run_until_idle();
  EXPECT_EQ(world.desktop->queries, 1u);
  EXPECT_EQ(world.desktop->reads, 1u);
  EXPECT_EQ(world.runtime->blocking_calls(), 1u);  // on the blocking pool
  world.runtime->advance(1499ms);
  EXPECT_EQ(world.desktop->queries, 1u);
  world.runtime->advance(1ms);
  EXPECT_EQ(world.desktop->queries, 2u);
  EXPECT_EQ(world.desktop->reads, 2u);
  EXPECT_EQ(world.runtime->blocking_calls(), 2u);
}

// With another application in front at the start, the foreground is queried but the field is not
// read. The watcher still schedules its ticks.
TEST(AutoLearnWatcher, NoStartReadWhileAnotherApplicationIsInFront) {
  World world({}, in_editor(nothing()), elsewhere());
  world.transcription_id = world.add_transcription(kPasted);
  spawn_autolearn_watcher(world.services(), world.transcription_id, kPasted, kEditor);
  world.runtime->run_until_idle();
  EXPECT_EQ(world.desktop->queries, 1u);
  EXPECT_EQ(world.desktop->reads, 0u);
  EXPECT_EQ(world.runtime->pending_timers(), 1u);
}

// The spawn line and each capture count characters. The idle count is reported as n/2 from the
// first repeat. Finalize logs the matched length and the pair count before the learned line.
TEST(AutoLearnWatcher, LogLinesOfALearnedEdit) {
  World world({in_editor(text(kPasted)), in_editor(text(kEdited)), in_editor(text(kEdited)),
               in_editor(text(kEdited))});
  OrderedLog log;
  world.watch(kPasted);
  const auto out = LogStream::Out;
  const std::vector<std::pair<LogStream, std::string>> expected = {
      {out, "[autolearn] watcher spawned (paste len=39 chars, target=editor)"},
      {out, "[autolearn] start: capture returned None (no focused text element)"},
      {out, "[autolearn] tick 1: captured 39 chars"},
      {out, "[autolearn] tick 2: captured 40 chars"},
      {out, "[autolearn] tick 3: captured 40 chars"},
      {out, "[autolearn] tick 3: idle tick 1/2"},
      {out, "[autolearn] tick 4: captured 40 chars"},
      {out, "[autolearn] tick 4: idle tick 2/2"},
      {out, "[autolearn] tick 4: idle threshold reached (differs=true)"},
      {out, "[autolearn] finalize: candidate matched — final_text is 40 chars"},
      {out, "[autolearn] finalize: diff produced 1 pair(s)"},
      {out, "[velmora] Auto-learned 1 correction(s) from edit in editor"},
  };
  std::vector<std::pair<LogStream, std::string>> lines;
  for (const Line& l : log.lines) lines.emplace_back(l.stream, l.text);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(world.final_text(), kEdited);
  EXPECT_EQ(
      world.events->ordered,
      std::vector<std::string>{R"({"count":1,"app":"Editor","sample_wrong":"Jon","sample_right":"John"})"});
}

// Neither leaving ticks, failed reads, a throw nor empty reads count as misses. From tick 7 on,
// each capture lacks the paste, and the fifth such miss, at tick 11, gives up. Escaped newlines
// keep each error on one line, and a throw is reported as a join failure.
TEST(AutoLearnWatcher, LogLinesOfTicksThatLearnNothing) {
  World world({elsewhere(), elsewhere(std::nullopt), in_editor(read_error("access\ndenied")),
               in_editor(throws("kaput")), in_editor(nothing()), in_editor(nothing()),
               in_editor(text("Nothing of it\n\there"))},
              in_editor(text("Nothing of it")), in_editor(read_error("no\nbus")));
  OrderedLog log;
  world.watch(kPasted);
  const std::vector<std::pair<LogStream, std::string>> expected = {
      {LogStream::Err, "[autolearn] start: focused text read failed: no\\nbus"},
      {LogStream::Out,
       "[autolearn] tick 1: focus is in Some(\"browser\") (paste was in editor); waiting for return or "
       "finalize"},
      {LogStream::Out,
       "[autolearn] tick 2: focus is in None (paste was in editor); waiting for return or finalize"},
      {LogStream::Err, "[autolearn] tick 3: focused text read failed: access\\ndenied"},
      {LogStream::Err, "[autolearn] tick 4: focused text join failed: kaput"},
      {LogStream::Out, "[autolearn] tick 5: capture returned None (no focused text element)"},
      {LogStream::Out, "[autolearn] tick 6: capture returned None (no focused text element)"},
      {LogStream::Out, "[autolearn] tick 7: captured 19 chars"},
      {LogStream::Out,
       "[autolearn] tick 7: anchor guard rejected (1/5) — captured doesn't contain a 13-char chunk of the "
       "paste"},
      {LogStream::Out,
       "[autolearn] giving up — `editor` doesn't expose editor text via UIA. Use the fix-up hotkey to teach "
       "velmora "
       "in this app."},
  };
  // The expected lines must appear in this order, but other lines may fall between them.
  std::size_t next = 0;
  for (const Line& l : log.lines) {
    if (next < expected.size() && l.stream == expected[next].first && l.text == expected[next].second) ++next;
  }
  EXPECT_EQ(next, expected.size()) << "missing: " << (next < expected.size() ? expected[next].second : "");
  EXPECT_EQ(world.ended, std::vector<AutoLearnEnd>{AutoLearnEnd::GaveUp});
}

TEST(AutoLearnWatcher, PendingEditLinesWhenLeaving) {
  World world({in_editor(text(kEdited)), elsewhere()});
  OrderedLog log;
  world.watch(kPasted);
  EXPECT_TRUE(log.has(LogStream::Out, "[autolearn] tick 2: have a pending edit, finalizing now"));
  EXPECT_EQ(world.final_text(), kEdited);
}

// A user's document where the paste went below a line that resembles it.
const std::string kTyped = "I will call you tomorrow morning.";
const std::string kSpoken = "I will call you tomorrow evening.";

// Text already in the field at the start read is passed over, whether that read came before or
// after the paste landed. Only a change to the paste's own line is learned. A second copy of the
// typed line counts as the user's edit, giving evening to morning.
TEST(AutoLearnWatcher, WhatStoodInTheFieldAtTheStartIsNoEdit) {
  const std::string untouched = kTyped + "\n" + kSpoken;
  const std::string edited = kTyped + "\nI will call you tomorrow night.";
  const struct {
    std::string_view name;
    Tick start;
    std::string capture;
    std::vector<Learned> learned;
  } cases[] = {
      {"read before the paste landed", in_editor(text(kTyped + "\n")), untouched, {}},
      {"read after it", in_editor(text(untouched)), untouched, {}},
      {"the user's edit of the paste", in_editor(text(untouched)), edited, {{"evening", "night", "auto"}}},
      // As often as it stood there: a second copy is the user's.
      {"an edit that repeats the line above",
       in_editor(text(untouched)),
       kTyped + "\n" + kTyped,
       {{"evening", "morning", "auto"}}},
  };
  World world;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There are no scripted ticks; every tick repeats the capture, so each case settles.
    world.reset({}, in_editor(text(c.capture)), c.start);
    world.watch(kSpoken);
    EXPECT_EQ(world.ended, std::vector<AutoLearnEnd>{AutoLearnEnd::Settled});
    EXPECT_EQ(world.learned(), c.learned);
  }
}

// A document that exposes each paragraph as a control of its own: the watcher
// follows the one its paste went into.
TEST(AutoLearnWatcher, FollowsTheControlThePasteWentInto) {
  const std::string next_sentence = "Something else entirely, typed by hand";
  const struct {
    std::string_view name;
    Tick start;
    std::vector<Tick> ticks;
    Tick rest;
    AutoLearnEnd end;
    std::vector<Learned> learned;
  } cases[] = {
      {"the next paragraph neither gives up nor teaches",
       in_editor(text_of("p1", kPasted)),
       {in_editor(text_of("p1", kPasted)), in_editor(nothing_of("p2"))},
       in_editor(text_of("p2", kEdited)),
       AutoLearnEnd::TimeLimit,
       {}},
      {"back in the paragraph of the paste",
       in_editor(nothing_of("p1")),
       {in_editor(text_of("p2", next_sentence)), in_editor(text_of("p2", next_sentence)),
        in_editor(text_of("p2", next_sentence)), in_editor(text_of("p2", next_sentence)),
        in_editor(text_of("p2", next_sentence)), in_editor(text_of("p2", next_sentence))},
       in_editor(text_of("p1", kEdited)),
       AutoLearnEnd::Settled,
       {{"Jon", "John", "auto"}}},
      {"without a start read, the first capture that holds the paste",
       in_editor(read_error("boom")),
       {in_editor(text_of("p2", next_sentence)), in_editor(text_of("p1", kPasted))},
       in_editor(text_of("p2", next_sentence)),
       AutoLearnEnd::TimeLimit,
       {}},
      {"a reader that cannot tell controls apart reads whatever has the focus",
       in_editor(text(kPasted)),
       {},
       in_editor(text(next_sentence)),
       AutoLearnEnd::GaveUp,
       {}},
  };
  World world;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.reset(c.ticks, c.rest, c.start);
    world.watch(kPasted);
    EXPECT_EQ(world.ended, std::vector<AutoLearnEnd>{c.end});
    EXPECT_EQ(world.learned(), c.learned);
  }
}

// Two dictations of one sentence into one control, and the second one edited:
// the edit is the second one's only.
TEST(AutoLearnWatcher, LeavesAnotherDictationsPasteToIt) {
  const std::string second_edited = kPasted + "\n" + kEdited;
  {
    SCOPED_TRACE("the first dictation's watcher");
    World world({}, in_editor(text(second_edited)), in_editor(text(kPasted)));
    world.transcription_id = world.add_transcription(kPasted);
    spawn_autolearn_watcher(world.services(), world.transcription_id, kPasted, kEditor);
    world.runtime->run_until_idle();
    // The later paste is registered after the watcher has started, as if dictated meanwhile. The
    // browser's paste is in another app and plays no part.
    world.pastes->add("editor", kPasted);  // the second dictation, pasted meanwhile
    world.pastes->add("browser", "Something else");
    for (int i = 0; i < 10 && world.ended.empty(); ++i) world.runtime->advance(kAutoLearnTick);
    EXPECT_EQ(world.ended, std::vector<AutoLearnEnd>{AutoLearnEnd::Settled});
    // The edited line belongs to the later paste, so the first watcher learns nothing and leaves
    // its row's final text unset.
    EXPECT_EQ(world.learned(), std::vector<Learned>{});
    EXPECT_EQ(world.final_text(), std::nullopt);
  }
  {
    SCOPED_TRACE("the second dictation's watcher");
    World world({}, in_editor(text(second_edited)), in_editor(text(kPasted + "\n" + kPasted)));
    // The first dictation is already registered, and the field at the start holds both copies.
    world.pastes->add("editor", kPasted);  // the first dictation
    world.watch(kPasted);
    EXPECT_EQ(world.learned(), (std::vector<Learned>{{"Jon", "John", "auto"}}));
    EXPECT_EQ(world.final_text(), kEdited);
  }
}

// With K = kRemembered, K + 2 pastes alternate between two apps and the two oldest, "0" and "1",
// are dropped. "even" keeps 2..K, that is K / 2 entries. "odd" keeps K / 2 entries, but others()
// leaves out the paste whose order is given, the last one, so K / 2 - 1 remain.
TEST(AutoLearnPastes, RemembersTheLatestPastesInOrder) {
  AutoLearnPastes pastes;
  std::vector<std::uint64_t> orders;
  for (std::size_t i = 0; i < AutoLearnPastes::kRemembered + 2; ++i)
    orders.push_back(pastes.add(i % 2 ? "odd" : "even", std::to_string(i)));
  EXPECT_TRUE(std::is_sorted(orders.begin(), orders.end()));
  const auto even = pastes.others("even", orders.back());
  ASSERT_EQ(even.size(), AutoLearnPastes::kRemembered / 2);
  EXPECT_EQ(even.front().text, "2");  // the two oldest are forgotten
  EXPECT_EQ(even.back().text, std::to_string(AutoLearnPastes::kRemembered));
  const auto odd = pastes.others("odd", orders.back());
  EXPECT_EQ(odd.size(), AutoLearnPastes::kRemembered / 2 - 1);  // not itself
  // An app with no pastes gives an empty list.
  EXPECT_TRUE(pastes.others("none", 0).empty());
}

// Each refusal is exactly one line on standard error, and a spawn is judged by its one pending
// timer. "abc" trimmed is too short at three, while "éé", two letters but four UTF-8 bytes,
// passes. A stored profile with learning off refuses, and no profile at all allows watching.
TEST(SpawnAutolearnWatcher, DecidesWhetherToWatch) {
  const struct {
    std::string_view name;
    std::string pasted;
    std::optional<AppContext> ctx;
    std::optional<bool> profile_enabled;  // none: no stored profile
    std::optional<std::string> refusal;   // the line on standard error
  } cases[] = {
      {"no application", kPasted, std::nullopt, std::nullopt, "[autolearn] no paste_ctx — skipping watcher"},
      {"too short", "  abc \n", kEditor, std::nullopt,
       "[autolearn] cleaned_text too short (3 chars) — skipping"},
      {"three letters outside ASCII are enough bytes", "éé", kEditor, std::nullopt, std::nullopt},
      {"learning off", kPasted, kEditor, false,
       "[autolearn] profile editor has Learning disabled — skipping"},
      {"learning on", kPasted, kEditor, true, std::nullopt},
      {"no profile", kPasted, kEditor, std::nullopt, std::nullopt},
  };
  World world;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.reset({}, in_editor(nothing()));
    if (c.profile_enabled) {
      AppProfileRow profile;
      profile.bundle_id = "editor";
      profile.display_name = "Editor";
      profile.enabled = *c.profile_enabled;
      ASSERT_TRUE(upsert_app_profile(*world.db, profile));
    }
    OrderedLog log;
    spawn_autolearn_watcher(world.services(), 1, c.pasted, c.ctx);
    world.runtime->run_until_idle();
    const bool spawned = world.runtime->pending_timers() == 1;
    EXPECT_EQ(spawned, !c.refusal);
    if (c.refusal) {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0].stream, LogStream::Err);
      EXPECT_EQ(log.lines[0].text, *c.refusal);
    } else {
      ASSERT_FALSE(log.lines.empty());
      // rfind at position 0 returning 0 means the line starts with the prefix.
      EXPECT_EQ(log.lines[0].text.rfind("[autolearn] watcher spawned (", 0), 0u) << log.lines[0].text;
    }
  }
}

// With the profiles table dropped, the profile read fails, and the watcher spawns anyway.
TEST(SpawnAutolearnWatcher, AFailingProfileReadDoesNotStopIt) {
  World world;
  testing::exec(*world.db, "DROP TABLE app_profiles");
  OrderedLog log;
  spawn_autolearn_watcher(world.services(), 1, kPasted, kEditor);
  world.runtime->run_until_idle();
  EXPECT_EQ(world.runtime->pending_timers(), 1u);
}

TEST(SpawnAutolearnWatcher, SpawnLineCountsCharactersAndShowsNoText) {
  World world;
  OrderedLog log;
  // This is 58 + 2 + 1 + 16 = 77 characters but 79 UTF-8 bytes; the line must count 77 and leave
  // the text out.
  const std::string pasted = std::string(58, 'a') + "éé\nrest of the text";
  spawn_autolearn_watcher(world.services(), 1, pasted, kEditor);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "[autolearn] watcher spawned (paste len=77 chars, target=editor)");
}

TEST(AutolearnFinalize, Outcomes) {
  const std::string p = kPasted;
  const std::string jan = "Please send the report to Jan tomorrow.";
  // 18 words, every other one with its last letter changed: similar enough, but 9 pairs.
  std::pair<std::string, std::string> nine_changes;
  for (int i = 0; i < 18; ++i) {
    const std::string word = fmt::format("word{:02}", i);
    nine_changes.first += (i ? " " : "") + word + "a";
    nine_changes.second += (i ? " " : "") + word + (i % 2 ? "a" : "b");
  }
  const struct {
    std::string_view name;
    std::string pasted, captured;
    bool tombstone;  // the pair Jon -> John was forgotten before
    bool emitted;
    std::string line;
    std::vector<Learned> learned;
    // This lists text that stood in the field before, plus earlier and later pastes in the same
    // app. It is empty unless a case sets it.
    OtherTexts others = {};
  } cases[] = {
      {"a plain edit",
       p,
       kEdited,
       false,
       true,
       "[velmora] Auto-learned 1 correction(s) from edit in editor",
       {{"Jon", "John", "auto"}}},
      {"the edited line among other lines",
       p,
       "Dear team,\n\n" + kEdited + "\nThanks\n",
       false,
       true,
       "[autolearn] finalize: candidate matched — final_text is 40 chars",
       {{"Jon", "John", "auto"}}},
      {"Windows line breaks split lines",
       p,
       "Dear team,\r\n" + kEdited + "\r\n",
       false,
       true,
       "[autolearn] finalize: candidate matched — final_text is 40 chars",
       {{"Jon", "John", "auto"}}},
      {"nothing edited",
       p,
       "  " + p + "  ",
       false,
       false,
       "[autolearn] finalize: candidate_edited_text returned None (ratio < 0.85 or no plausible substring)",
       {}},
      {"too different",
       p,
       "Please call me later about the weekend.",
       false,
       false,
       "[autolearn] finalize: candidate_edited_text returned None (ratio < 0.85 or no plausible substring)",
       {}},
      {"blank paste",
       " \n ",
       kEdited,
       false,
       false,
       "[autolearn] finalize: candidate_edited_text returned None (ratio < 0.85 or no plausible substring)",
       {}},
      {"blank capture",
       p,
       " \n\t",
       false,
       false,
       "[autolearn] finalize: candidate_edited_text returned None (ratio < 0.85 or no plausible substring)",
       {}},
      {"exactly 10,000 characters are still analysed",
       p,
       kEdited + std::string(10'000 - kEdited.size(), ' ') + "!",
       false,
       false,
       "[autolearn] finalize: candidate_edited_text returned None (ratio < 0.85 or no plausible "
       "substring)",
       {}},
      {"more than 8 pairs",
       nine_changes.first,
       nine_changes.second,
       false,
       false,
       "[autolearn] finalize: pair count out of range (0..=8), skipping",
       {}},
      {"a pair longer than half the paste",
       "x abcdefghijk y",
       "x abcdefghijl y",
       false,
       false,
       "[autolearn] finalize: longest-pair-half guard rejected (a pair of 11 -> 11 chars exceeds half=8)",
       {}},
      {"a forgotten pair", p, kEdited, true, false, "[autolearn] finalize: diff produced 1 pair(s)", {}},
      // Another dictation's paste owns what is closer to it (and a later one
      // what is as close).
      {"a later paste that resembles this one",
       p,
       p + "\n" + jan,
       false,
       false,
       "[autolearn] finalize: passed over 1 text(s) that stood in the field before and 1 closer to another "
       "dictation",
       {},
       {.before = p, .later_pastes = {jan}}},
      {"an earlier paste edited",
       p,
       "Please send the report to Jane tomorrow.\n" + p,
       false,
       false,
       "[autolearn] finalize: passed over 1 text(s) that stood in the field before and 1 closer to another "
       "dictation",
       {},
       {.before = jan + "\n" + p, .earlier_pastes = {jan}}},
      {"this paste edited, an earlier one alike beside it",
       p,
       jan + "\n" + kEdited,
       false,
       true,
       "[velmora] Auto-learned 1 correction(s) from edit in editor",
       {{"Jon", "John", "auto"}},
       {.before = jan + "\n" + p, .earlier_pastes = {jan}}},
  };
  World world;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.reset({}, in_editor(nothing()));
    const auto id = world.add_transcription(c.pasted);
    world.transcription_id = id;
    // A manual correction is recorded and then deleted, which leaves Jon to John forgotten before
    // finalize runs.
    if (c.tombstone) {
      auto count =
          record_correction(*world.db, id, "Jon", "John", std::nullopt, std::string("editor"), 1, "manual");
      ASSERT_TRUE(count);
      auto rows = corrections_for_app(*world.db, "editor", -1);
      ASSERT_TRUE(rows && rows->size() == 1);
      ASSERT_TRUE(delete_correction(*world.db, (*rows)[0].id, 2));
    }
    OrderedLog log;
    // finalize returns whether it learned and emitted anything.
    EXPECT_EQ(autolearn_finalize(world.services(), id, c.pasted, c.captured, kEditor, c.others), c.emitted);
    // The expected line names the step that decided the case. Other lines may appear around it.
    EXPECT_TRUE(log.has(LogStream::Out, c.line));
    EXPECT_EQ(world.events->events, c.emitted ? kLearnedEvents : std::vector<Event>{});
    EXPECT_EQ(world.learned(), c.learned);
  }
}

TEST(AutolearnFinalize, WriteFailureIsLoggedAndNothingEmitted) {
  World world;
  OrderedLog log;
  // Id 999 has no transcription row, so storing the correction breaks the foreign key. The error
  // is logged and no event is sent.
  EXPECT_FALSE(autolearn_finalize(world.services(), 999, kPasted, kEdited, kEditor));
  EXPECT_TRUE(
      log.has(LogStream::Err, "[velmora] Auto-learn correction write failed: FOREIGN KEY constraint failed"));
  EXPECT_TRUE(world.events->events.empty());
}

TEST(AutolearnFinalize, AppliedPayloadKeepsItsKeyOrder) {
  // Keys keep their declared order rather than a sorted one.
  EXPECT_EQ(to_json(AutoLearnApplied{2, "Editor", "Jon", "John"}).dump(),
            R"({"count":2,"app":"Editor","sample_wrong":"Jon","sample_right":"John"})");
}

TEST(LogEscaped, EscapesControlsSoTheLineStaysOne) {
  EXPECT_EQ(log_escaped("a\nb\r\tc\x01\x7F\u2028d"), "a\\nb\\r\\tc\\u{1}\\u{7f}\\u{2028}d");
  EXPECT_EQ(log_escaped(""), "");
  // A byte that is not valid UTF-8 becomes U+FFFD rather than being passed through.
  EXPECT_EQ(log_escaped("bad \xFF byte"), "bad \uFFFD byte");
}

}  // namespace
}  // namespace velmora
