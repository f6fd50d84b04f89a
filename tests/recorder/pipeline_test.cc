/*
 * Runs the dictation pipeline end to end through DictationRig and checks what each stop leaves
 * behind. Each test records a simulated clip and stops it. It then checks the app's events and
 * overlay scripts, the pasted text, the transcriptions table, the clip files in the audio folder,
 * and the autolearn and usage queues. The helpers at the top read back the history table and the
 * audio folder, and seed learned corrections and an app profile. The cases cover failure paths,
 * text shaping by profiles, form fields and snippets, control-character stripping, and the retry
 * of a dictation that failed whole. They also run the real cloud engine and analytics client
 * against a fake HTTP service.
 */
#include "recorder/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "analytics/analytics.h"
#include "audio/wav.h"
#include "db/corrections.h"
#include "db/profiles.h"
#include "db/snippets.h"
#include "db/transcriptions.h"
#include "db/vocab.h"
#include "recorder/dictation_rig.h"
#include "recorder/pieces.h"
#include "support/fake_http_service.h"
#include "support/result_matchers.h"
#include "transcribe/cloud_engine.h"
#include "transcribe/cloud_reply.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One transcriptions row as history() reads it back. The field order matches the SELECT's column
// order, and the optional fields are the nullable columns (audio path, bundle id, title).
struct StoredRow {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  std::optional<std::string> audio_path;
  std::string raw_text;
  std::string cleaned_text;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> app_title;
  std::string model;
  std::int64_t duration_ms = 0;
  std::string source;
};

// Reads every stored dictation in id order, so front() is the first row written and back() the
// latest. Each column accessor is dereferenced unchecked inside the collector. A failed query
// records a non-fatal test failure and yields an empty vector, so callers then see zero rows.
std::vector<StoredRow> history(LearningDb& db) {
  auto rows = db.with_connection([](sql::Connection& connection) -> Result<std::vector<StoredRow>> {
    VELMORA_ASSIGN_OR_RETURN(auto statement,
                             connection.prepare("SELECT id, created_at, audio_path, raw_text, cleaned_text, "
                                                "app_bundle_id, app_title, model, duration_ms, "
                                                "source FROM transcriptions ORDER BY id"));
    return statement.collect([](const sql::Statement& s) -> Result<StoredRow> {
      return StoredRow{*s.column_i64(0),           *s.column_i64(1),  *s.column_optional_text(2),
                       *s.column_text(3),          *s.column_text(4), *s.column_optional_text(5),
                       *s.column_optional_text(6), *s.column_text(7), *s.column_i64(8),
                       *s.column_text(9)};
    });
  });
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<StoredRow>{};
}

// Lists whatever sits in data_dir/audio. The error_code overload makes a missing or unreadable
// folder yield an empty list instead of throwing, which is how "no clip kept" reads as zero. Entry
// order is directory_iterator's, which is unspecified, so callers only compare counts or
// single-entry lists.
std::vector<std::filesystem::path> clips(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "audio", ignored))
    found.push_back(entry.path());
  return found;
}

// Learns a correction from a dictation of its own, as the learning steps do.
void learn(LearningDb& db, const std::string& wrong, const std::string& right, const std::string& app) {
  // The correction must point at a stored transcription, so a row is first written with the wrong
  // text as both raw and cleaned text. record_correction then takes that row's id.
  const NewTranscription row{.raw_text = wrong, .cleaned_text = wrong, .model = "m", .source = "local"};
  auto id = insert_transcription(db, row);
  ASSERT_TRUE(id) << id.error();
  auto learned = record_correction(db, *id, wrong, right, std::nullopt, app, 1, "manual");
  ASSERT_TRUE(learned) << learned.error();
}

// Writes a profile for bundle id "slack", the id the tests' focused process paths resolve to in
// the stored rows. The caller's lambda edits the defaults before the upsert, and a failed upsert
// aborts only this helper, not the calling test.
void store_profile(LearningDb& db, std::function<void(AppProfileRow&)> change) {
  AppProfileRow profile{.bundle_id = "slack", .display_name = "Slack"};
  change(profile);
  ASSERT_TRUE(upsert_app_profile(db, profile));
}

// Sample counts are at 16 kHz and truncated to whole milliseconds: 15999 samples is 999.94 ms and
// reads as 999. For 2^62 samples, multiplying by 1000 would exceed int64. The expected value is
// the int64 maximum divided by 16000, not a wrapped number.
TEST(DurationMs, WholeMillisecondsSaturating) {
  EXPECT_EQ(duration_ms_of(16000), 1000);
  EXPECT_EQ(duration_ms_of(15999), 999);
  EXPECT_EQ(duration_ms_of(0), 0);
  EXPECT_EQ(duration_ms_of(std::size_t{1} << 62), std::numeric_limits<std::int64_t>::max() / 16000);
}

// One dictation from start to end, for each way it can go.
// The toast of a dictation of which nothing came back, as the page gets it.
std::string retry_toast(const std::string& text, RecordingId recording) {
  // Builds the exact toast payload the page gets when nothing came back: the error text plus a
  // "Try again" action naming retry_dictation with the recording id. It is dumped to the JSON
  // string that follows "toast " in the event log.
  return toast_payload({text, ToastAction{"Try again", "retry_dictation", Json{{"recording", recording}}}})
      .dump();
}

// Table-driven. Each case changes the rig or settings, records one second from a focused app,
// stops, and then checks everything the stop touched. In Expect, stored means exactly one history
// row, clips is the file count afterwards, and autolearn and usage mean exactly one queued item
// each.
TEST(StopAndTranscribe, Scenarios) {
  struct Expect {
    Result<std::string> result;
    std::vector<std::string> events;
    std::vector<std::string> pasted;
    bool stored;
    int clips;  // files left in the audio folder
    bool autolearn;
    bool usage;
  };
  const struct Case {
    const char* what;
    std::function<void(DictationRig&, Settings&)> arrange;
    Expect expect;
  } cases[] = {
      {"success",
       [](DictationRig&, Settings&) {},
       {std::string("Hello world."),
        {"recording-state \"Transcribing\"", "transcription://final \"Hello world.\"", "learning://changed 1",
         "recording-state \"Ready\""},
        {"Hello world."},
        true,
        0,
        true,
        true}},
      {"empty transcript",
       [](DictationRig& rig, Settings& s) {
         // A whitespace-only reply counts as empty. The final event carries "", and nothing is
         // pasted, stored, learned or counted. Even with clips kept, the clip is removed (clips
         // 0).
         rig.engine->reply = std::string("   ");
         s.keep_audio_clips = true;
       },
       {std::string(""),
        {"recording-state \"Transcribing\"", "transcription://final \"\"", "recording-state \"Ready\""},
        {},
        false,
        0,
        false,
        false}},
      {"engine error",
       [](DictationRig& rig, Settings&) { rig.engine->reply = Error{"Cloud HTTP 502: bad gateway"}; },
       {Error{"Cloud HTTP 502: bad gateway"},
        {"recording-state \"Transcribing\"", "recording-state \"Ready\"",
         "toast " + retry_toast("Cloud HTTP 502: bad gateway", 1)},
        {},
        false,
        0,
        false,
        false}},
      {"engine cannot prepare",
       [](DictationRig& rig, Settings&) { rig.engine->prepare_error = "model folder missing"; },
       {Error{"model folder missing"},
        {"recording-state \"Transcribing\"", "recording-state \"Ready\"",
         "toast " + retry_toast("model folder missing", 1)},
        {},
        false,
        0,
        false,
        false}},
      {"paste failure keeps the clip",
       [](DictationRig& rig, Settings& s) {
         // The paste fails after the transcript arrived: the final event still goes out and usage
         // is still counted. No row is written, but the clip stays on disk (clips 1).
         rig.keys.fail_create("cannot open display");
         s.keep_audio_clips = true;
       },
       {Error{"cannot open display"},
        {"recording-state \"Transcribing\"", "transcription://final \"Hello world.\"",
         "recording-state \"Ready\"", "toast \"cannot open display\""},
        {},
        false,
        1,
        false,
        true}},
      {"disabled profile",
       [](DictationRig& rig, Settings& s) {
         // A disabled profile still pastes the text and counts usage. It writes no row and queues
         // no autolearn, and the kept clip is removed.
         store_profile(*rig.db, [](AppProfileRow& p) { p.enabled = false; });
         s.keep_audio_clips = true;
       },
       {std::string("Hello world."),
        {"recording-state \"Transcribing\"", "transcription://final \"Hello world.\"",
         "recording-state \"Ready\""},
        {"Hello world."},
        false,
        0,
        false,
        true}},
      {"clipboard instead",
       [](DictationRig& rig, Settings&) { rig.engine->reply = std::string("hello world clipboard instead"); },
       {std::string("Hello world"),
        {"recording-state \"Transcribing\"", "transcription://final \"Hello world\"",
         "toast \"Copied to clipboard (skipped paste \u2014 said 'clipboard instead').\"",
         "learning://changed 1", "recording-state \"Ready\""},
        {},
        true,
        0,
        false,
        true}},
      {"clipboard cannot be written",
       [](DictationRig& rig, Settings&) {
         // Saying "clipboard instead" drops the phrase (the text becomes "Hello world", with no
         // period added) and sends the text to the clipboard instead of pasting. In the previous
         // case that stores a row without autolearn. Here the clipboard write fails, so the
         // dictation fails with no row, and the toast follows the return to Ready.
         rig.engine->reply = std::string("hello world clipboard instead");
         rig.clipboard.fail_place("clipboard unavailable");
       },
       {Error{"clipboard unavailable"},
        {"recording-state \"Transcribing\"", "transcription://final \"Hello world\"",
         "recording-state \"Ready\"", "toast \"clipboard unavailable\""},
        {},
        false,
        0,
        false,
        true}},
      {"kept clip",
       [](DictationRig&, Settings& s) { s.keep_audio_clips = true; },
       {std::string("Hello world."),
        {"recording-state \"Transcribing\"", "transcription://final \"Hello world.\"", "learning://changed 1",
         "recording-state \"Ready\""},
        {"Hello world."},
        true,
        1,
        true,
        true}},
      {"history off deletes the clip",
       [](DictationRig&, Settings& s) {
         // With history off, the kept clip is deleted and no row or autolearn item is made, yet
         // the text is pasted and usage still goes out.
         s.keep_audio_clips = true;
         s.save_transcriptions = false;
       },
       {std::string("Hello world."),
        {"recording-state \"Transcribing\"", "transcription://final \"Hello world.\"",
         "recording-state \"Ready\""},
        {"Hello world."},
        false,
        0,
        false,
        true}},
      {"signed out: no usage event",
       [](DictationRig&, Settings& s) { s.account.google_sub.clear(); },
       {std::string("Hello world."),
        {"recording-state \"Transcribing\"", "transcription://final \"Hello world.\"", "learning://changed 1",
         "recording-state \"Ready\""},
        {"Hello world."},
        true,
        0,
        true,
        false}},
  };

  // Each case gets a fresh rig, so rows, clips and queues start empty. Clearing the app after
  // record() drops the events of starting, leaving only what the stop produced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DictationRig rig;
    rig.focus_app("/usr/bin/Slack", "Slack", "general");
    Settings settings = test_settings();
    c.arrange(rig, settings);
    // One second of audio, which the stored duration_ms of 1000 below relies on.
    rig.record(1.0, settings);
    rig.app->clear();

    auto result = rig.stop(settings);
    // Compare success first and print whichever side exists, so a mismatch shows the actual text
    // or error before the values are compared.
    ASSERT_EQ(result.ok(), c.expect.result.ok()) << (result ? *result : result.error());
    if (result) {
      EXPECT_EQ(*result, *c.expect.result);
    } else {
      EXPECT_EQ(result.error(), c.expect.result.error());
    }
    EXPECT_THAT(rig.app->events(), ElementsAreArray(c.expect.events));
    EXPECT_EQ(rig.pasted, c.expect.pasted);
    // Every path, success or failure, must leave the recorder back at Ready.
    EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Ready);
    // The overlay shows the state at each change, ending at "mic".
    const auto entries = rig.app->entries();
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> classes;
    for (const auto& e : entries) {
      // Only script entries carry overlay class changes. Every case, failures included, yields
      // exactly two: transcribing, then plain mic.
      if (e.kind == "script") classes.push_back(e.body);
    }
    EXPECT_THAT(classes, ElementsAre("document.getElementById('mic').className = 'mic transcribing';",
                                     "document.getElementById('mic').className = 'mic';"));

    const auto rows = history(*rig.db);
    // A row count other than the expected one stops the case here, so rows.front() below is only
    // read when a row exists.
    ASSERT_EQ(rows.size(), c.expect.stored ? 1u : 0u);
    EXPECT_EQ(static_cast<int>(clips(rig.data_dir).size()), c.expect.clips);
    if (c.expect.stored) {
      const StoredRow& row = rows.front();
      EXPECT_EQ(row.created_at, 1'760'000'000);
      // raw_text is the engine reply exactly as given, such as "hello world clipboard instead".
      // cleaned_text is the returned text. value_or is needed because reply is a Result, though
      // every stored case holds text.
      EXPECT_EQ(row.raw_text, rig.engine->reply.value_or(""));
      EXPECT_EQ(row.cleaned_text, *c.expect.result);
      EXPECT_EQ(row.app_bundle_id, "slack");
      EXPECT_EQ(row.app_title, "general");
      EXPECT_EQ(row.model, "cloud-indic-v1");
      EXPECT_EQ(row.duration_ms, 1000);
      EXPECT_EQ(row.source, "local");
      // audio_path is set only when a clip is still on disk after the stop. Cases that removed the
      // clip store null.
      if (c.expect.clips == 1) {
        EXPECT_EQ(row.audio_path, (rig.data_dir / "audio" / "1760000000123.wav").string());
      } else {
        EXPECT_EQ(row.audio_path, std::nullopt);
      }
    }

    ASSERT_EQ(rig.autolearn.size(), c.expect.autolearn ? 1u : 0u);
    if (c.expect.autolearn) {
      // The autolearn item refers to the row just written by id. It carries the cleaned text and
      // the app context: bundle id, display name and window title.
      EXPECT_EQ(rig.autolearn[0].transcription_id, rows.front().id);
      EXPECT_EQ(rig.autolearn[0].text, "Hello world.");
      EXPECT_EQ(rig.autolearn[0].app, (AppContext{"slack", "Slack", "general"}));
    }

    ASSERT_EQ(rig.usage.size(), c.expect.usage ? 1u : 0u);
    if (c.expect.usage) {
      const UsageEvent& usage = rig.usage[0];
      EXPECT_EQ(usage.event, "dictation_completed");
      EXPECT_EQ(usage.distinct_id, "sub-1");
      std::string final_text;
      for (const auto& e : c.expect.events) {
        if (e.starts_with("transcription://final "))
          final_text = Json::parse(e.substr(22)).get<std::string>();
      }
      EXPECT_EQ(Json(usage.properties).dump(),
                fmt::format(R"({{"chars":{},"duration_ms":1000,"engine":"cloud","language":"unknown",)"
                            R"("mode":"transcribe","words":2}})",
                            final_text.size()));
    }
  }
}

// Each test gets a fresh rig and default settings, with no focused app unless the test sets one.
class PipelineTest : public ::testing::Test {
 protected:
  DictationRig rig;
  Settings settings = test_settings();
};

// A stop with nothing recorded is refused before any work is handed to the runtime: no overlay
// entry, no blocking call.
TEST_F(PipelineTest, NotRecordingChangesNothing) {
  auto result = rig.stop(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not currently recording");
  EXPECT_TRUE(rig.app->entries().empty());
  EXPECT_EQ(rig.runtime.blocking_calls(), 0u);
}

// Calls stop_and_transcribe directly instead of rig.stop so the transcription stays queued. The
// recorder is then Transcribing, and the second call is refused at once, so its callback runs
// first with the error. run_until_idle finishes the first, which gives one engine call and one
// transcript.
TEST_F(PipelineTest, ASecondStopWhileTranscribingIsRefused) {
  rig.record(1.0, settings);
  std::vector<Result<std::string>> outcomes;
  auto done = [&](Result<std::string> r) { outcomes.push_back(std::move(r)); };
  stop_and_transcribe(*rig.recorder, rig.services, rig.app, settings, rig.data_dir, rig.model_dir, done);
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Transcribing);
  stop_and_transcribe(*rig.recorder, rig.services, rig.app, settings, rig.data_dir, rig.model_dir, done);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error(), "Not currently recording");
  rig.runtime.run_until_idle();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(*outcomes[1], "Hello world.");
  EXPECT_EQ(rig.engine->calls().size(), 1u);
}

TEST_F(PipelineTest, StopRightAfterStartToastsNoAudio) {
  // Starting and stopping without record() captures no samples. The recorder passes through
  // Transcribing back to Ready, and the toast is plain text with no retry action.
  ASSERT_TRUE(rig.recorder->start_recording(rig.app, settings, rig.model_dir));
  rig.app->clear();
  auto result = rig.stop(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No audio captured");
  EXPECT_THAT(rig.app->events(), ElementsAre("recording-state \"Transcribing\"", "recording-state \"Ready\"",
                                             "toast \"No audio captured\""));
}

TEST_F(PipelineTest, EngineGetsThePromptModelLanguageAndSamples) {
  rig.focus_app("/usr/bin/Slack", "Slack", "general");
  // Leading and trailing spaces are trimmed from the template in the prompt, but the preferred
  // model is stored in the row exactly as written, space included.
  store_profile(*rig.db, [](AppProfileRow& p) {
    p.prompt_template = " Team chat. ";
    p.preferred_model = " fast-model";
  });
  ASSERT_TRUE(upsert_vocabulary_term(*rig.db, "Kubernetes", 2.0, "auto", "slack", 1));
  ASSERT_TRUE(upsert_vocabulary_term(*rig.db, "Helm", 1.0, "auto", std::nullopt, 1));
  // Corrections feed the prompt only for their own app: " Grafana " learned in this app appears
  // trimmed, while "Elsewhere", learned in another app, is left out.
  learn(*rig.db, "grafana", " Grafana ", "slack");
  learn(*rig.db, "other", "Elsewhere", "mail");
  settings.initial_prompt = "Names: Ada";
  settings.language = "hi";

  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  const auto calls = rig.engine->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The prompt joins the trimmed profile template, the user prompt, the vocabulary terms (the
  // app's own term and the app-less one) and the corrected words, separated by single spaces.
  EXPECT_EQ(calls[0].options.prompt, "Team chat. Names: Ada Kubernetes Helm Grafana");
  EXPECT_EQ(calls[0].options.language, "hi");
  EXPECT_EQ(calls[0].options.effort, 5u);
  EXPECT_EQ(calls[0].options.hint, std::nullopt);
  EXPECT_EQ(calls[0].model_dir, rig.model_dir);
  EXPECT_NEAR(static_cast<double>(calls[0].samples), 16000.0, 2.0);  // one second, handed over whole
  EXPECT_EQ(history(*rig.db).back().model, " fast-model");
}

// With no focused window, even the app-less term Helm is left out: the prompt is only the trimmed
// user prompt. The row and the autolearn item carry no app.
TEST_F(PipelineTest, NoForegroundWindowUsesTheUserPromptAlone) {
  ASSERT_TRUE(upsert_vocabulary_term(*rig.db, "Helm", 1.0, "auto", std::nullopt, 1));
  settings.initial_prompt = " Names: Ada ";
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  EXPECT_EQ(rig.engine->calls().at(0).options.prompt, "Names: Ada");
  const auto rows = history(*rig.db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].app_bundle_id, std::nullopt);
  EXPECT_EQ(rows[0].app_title, std::nullopt);
  ASSERT_EQ(rig.autolearn.size(), 1u);
  EXPECT_EQ(rig.autolearn[0].app, std::nullopt);
}

// What the user does once the paste arrives is theirs: the desktop's input is
// marked when the chord has gone out, before the history row is written
// (seconds on a busy disk, while the user may already be editing).
TEST_F(PipelineTest, TheInputIsMarkedOnceTheChordIsOutBeforeTheRowIsWritten) {
  MarkedInput input;
  // Snapshots the paste count and row count at the moment the input is marked. The expected 1
  // paste and 0 rows show the mark comes after the paste and before the row.
  input.seen = [&] { return MarkedInput::Seen{rig.pasted.size(), history(*rig.db).size()}; };
  rig.services.input = &input;
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  ASSERT_EQ(input.marks.size(), 1u);
  EXPECT_EQ(input.marks[0].pastes, 1u);
  EXPECT_EQ(input.marks[0].rows, 0u);
  ASSERT_EQ(rig.autolearn.size(), 1u);
  // The first mark's id is passed on to autolearn as the point where the paste landed in the
  // desktop's input.
  EXPECT_EQ(rig.autolearn[0].pasted_at, InputMark{1});

  // An input that does not answer leaves the watcher without a mark, and the
  // dictation goes on.
  input.answers = false;
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  ASSERT_EQ(rig.autolearn.size(), 2u);
  EXPECT_EQ(rig.autolearn[1].pasted_at, std::nullopt);
  EXPECT_TRUE(rig.logs.has(LogStream::Err,
                           "[autolearn] the paste's place in the desktop's input is unknown: the desktop's "
                           "input did not answer in time"));
}

// Each case uses a fresh rig whose focused app has a profile and a learned grafana→Grafana
// correction. Prose output gets a capital and a closing period. In a code profile, "code mode"
// switches to code formatting, here kebab case: "user-name". Said outside a code profile, the
// words "code mode" are dropped and the rest stays prose: "user name.".
TEST_F(PipelineTest, ProfileShapesTheText) {
  const struct {
    const char* what;
    std::function<void(AppProfileRow&)> profile;
    std::string spoken;
    std::string out;
    std::string prompt;
  } cases[] = {
      {"learned corrections apply", [](AppProfileRow&) {}, "ping the grafana team", "Ping the Grafana team.",
       ""},
      {"replacements switched off", [](AppProfileRow& p) { p.auto_apply_replacements = false; },
       "ping the grafana team", "Ping the grafana team.", ""},
      {"disabled profile: corrections still apply, the rest is ignored",
       [](AppProfileRow& p) {
         // A disabled profile still lets the learned correction apply, while its own switch-off,
         // template and postprocess mode are all ignored.
         p.enabled = false;
         p.auto_apply_replacements = false;
         p.prompt_template = "Ignored";
         p.postprocess_mode = "code";
       },
       "ping the grafana team", "Ping the Grafana team.", ""},
      {"code mode in a code profile",
       [](AppProfileRow& p) {
         p.postprocess_mode = "code";
         p.code_case = "kebab";
       },
       "code mode user name", "user-name", ""},
      {"code mode said outside a code profile", [](AppProfileRow&) {}, "code mode user name", "user name.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DictationRig local;
    local.focus_app("/usr/bin/slack", "Slack", "general");
    store_profile(*local.db, c.profile);
    learn(*local.db, "grafana", "Grafana", "slack");
    local.engine->reply = c.spoken;
    Settings s = test_settings();
    local.record(1.0, s);
    auto result = local.stop(s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.out);
    EXPECT_EQ(local.pasted, std::vector<std::string>{c.out});
  }
}

TEST_F(PipelineTest, FormFieldReshapesTheTextAndLogsOnlyLengths) {
  rig.focus_app("/opt/google/chrome/chrome", "Chrome", "Sign up");
  rig.accessibility.set_properties(FocusedElementProperties{.is_edit = true, .name = "Email address"});
  rig.engine->reply = std::string("john at example dot com");
  rig.record(1.0, settings);
  auto result = rig.stop(settings);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "john@example.com");
  EXPECT_TRUE(rig.logs.has(LogStream::Out, "[velmora] form-aware: kind=email 24 chars -> 16 chars"));
  EXPECT_FALSE(rig.logs.mentions("john"));
}

// Reshaping needs both a browser process and the setting on. With the setting off, or in the
// non-browser editor, the same field gets the ordinary prose form.
TEST_F(PipelineTest, FormFieldIsReadOnlyInBrowsersWithTheSettingOn) {
  const struct {
    const char* process;
    bool form_aware;
    std::string out;
  } cases[] = {
      {"/opt/google/chrome/chrome", true, "john@example.com"},
      {"/opt/google/chrome/chrome", false, "John at example dot com."},
      {"/usr/bin/gedit", true, "John at example dot com."},
  };
  for (const auto& c : cases) {
    DictationRig local;
    local.focus_app(c.process, "App", "t");
    local.accessibility.set_properties(FocusedElementProperties{.is_edit = true, .name = "Email address"});
    local.engine->reply = std::string("john at example dot com");
    Settings s = test_settings();
    s.form_aware_dictation = c.form_aware;
    local.record(1.0, s);
    auto result = local.stop(s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.out) << c.process << " " << c.form_aware;
  }
}

TEST_F(PipelineTest, SnippetsExpandWithPlaceholders) {
  // A dynamic snippet fills {{day}} and {{date}} from the rig's fixed clock. Placeholder names are
  // case-sensitive, so {{Date}} stays literal. HasSubstr is used because the text step may reshape
  // the expansion's start.
  ASSERT_TRUE(upsert_snippet(
      *rig.db,
      SnippetRow{.trigger = "stamp", .expansion = "on {{day}} {{date}} {{Date}}", .is_dynamic = true}, 1));
  rig.engine->reply = std::string("stamp");
  rig.record(1.0, settings);
  auto result = rig.stop(settings);
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(*result, HasSubstr("Wednesday 2026-03-04 {{Date}}"));
  // No snippet asked for the selection: no copy chord was sent.
  for (const auto& e : rig.keys.events()) EXPECT_NE(e.key, "c");
}

// The engine's transcript is clean already; what the text steps bring in is
// not, and it is pasted where the user types (a terminal acts on escapes).
TEST(PipelineText, ControlCharactersBroughtInByTheTextStepsAreNotPasted) {
  // Each case triggers a dynamic snippet with the whole reply. Tab and newline survive, the
  // carriage return of a CRLF is dropped, and the other control bytes are removed while printable
  // text around them stays. Snippet output gets no capital or period here. When nothing printable
  // is left, the result is empty and nothing is pasted at all.
  const struct {
    const char* what;
    std::string expansion;
    std::string clipboard;
    std::string pasted;
  } cases[] = {
      {"the clipboard", "{{clipboard}}", "\x1b[31mred\x1b[0m\r\nnext", "[31mred[0m\nnext"},
      {"the snippet",
       "a\abell\x7f \xc2\x9b"
       "1m\tand\nlines",
       "", "abell 1m\tand\nlines"},
      {"nothing else left", "\x1b\x08", "", ""},
  };
  for (const auto& c : cases) {
    DictationRig rig;
    const Settings settings = test_settings();
    ASSERT_TRUE(upsert_snippet(
        *rig.db, SnippetRow{.trigger = "paste it", .expansion = c.expansion, .is_dynamic = true}, 1));
    // Places text on the clipboard as if another program had copied it, for the {{clipboard}}
    // placeholder to read.
    rig.clipboard.copy_text_elsewhere(c.clipboard);
    rig.engine->reply = std::string("paste it");
    rig.record(1.0, settings);
    auto result = rig.stop(settings);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(*result, c.pasted) << c.what;
    EXPECT_EQ(rig.pasted, c.pasted.empty() ? std::vector<std::string>{} : std::vector{c.pasted}) << c.what;
  }
}

TEST_F(PipelineTest, ASelectionSnippetCapturesTheSelectionEvenWhenNotSaid) {
  // The reply never says "quote it", yet the mere presence of a {{selection}} snippet makes the
  // pipeline send the copy chord.
  ASSERT_TRUE(upsert_snippet(
      *rig.db, SnippetRow{.trigger = "quote it", .expansion = "> {{selection}}", .is_dynamic = true}, 1));
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  bool copied = false;
  for (const auto& e : rig.keys.events()) copied = copied || e.key == "c";
  EXPECT_TRUE(copied);
}

// The user hears of it once per run, with the cause; every dictation still pastes.
TEST_F(PipelineTest, FailedHistoryWriteIsToldOnceAndTheDictationStillSucceeds) {
  // One HistoryNotice is shared by both dictations and remembers that it already told the user. So
  // the failure is logged twice but toasted once, with the database's message passed through
  // verbatim.
  HistoryNotice notice;
  rig.services.history_notice = &notice;
  // Stands in for a full disk: every insert fails.
  ASSERT_TRUE(rig.db->with_connection([](sql::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER no_room BEFORE INSERT ON transcriptions BEGIN SELECT RAISE(ABORT, 'database or disk "
        "is "
        "full'); END");
  }));
  for (int i = 0; i < 2; ++i) {
    rig.record(1.0, settings);
    auto result = rig.stop(settings);
    ASSERT_TRUE(result);
  }
  EXPECT_EQ(rig.pasted, (std::vector<std::string>{"Hello world.", "Hello world."}));
  EXPECT_EQ(rig.logs.count("[velmora] Failed to log transcription: database or disk is full"), 2);
  EXPECT_TRUE(rig.autolearn.empty());
  EXPECT_THAT(rig.app->events(), ::testing::Not(::testing::Contains(HasSubstr("learning://changed"))));
  const auto events = rig.app->events();
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "toast \"History is not being saved: database or disk is full\""),
            1);
}

TEST_F(PipelineTest, FailedClipIsLoggedAndTheDictationGoesOn) {
  // A plain file where the audio folder belongs makes the clip write fail. The failure is logged,
  // the row is stored with a null audio_path, and the dictation still succeeds.
  std::ofstream(rig.data_dir / "audio") << "a file where the folder should be";
  settings.keep_audio_clips = true;
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  EXPECT_TRUE(rig.logs.mentions("[velmora] Failed to persist audio clip: "));
  EXPECT_EQ(history(*rig.db).at(0).audio_path, std::nullopt);
}

// A dictation of which nothing came back keeps its audio; "Try again" sends
// it once more, to where a dictation goes now, and what it gives counts as
// one dictation: one row, one usage event, one clip, the duration of the
// recording.
TEST_F(PipelineTest, ADictationThatFailedWholeIsSentAgainAsOneDictation) {
  // A whole failure toasts with a retry action for recording 1, and failed_dictation remembers
  // that id. No row or usage event is written, but with clips kept the clip file stays on disk.
  settings.keep_audio_clips = true;
  rig.focus_app("/usr/bin/Slack", "Slack", "general");
  rig.engine->reply = Error{"Cloud network error: Could not connect to server"};
  rig.record(1.0, settings);
  rig.app->clear();
  const auto failed = rig.stop(settings);
  ASSERT_THAT(failed, test::FailsWith("Cloud network error: Could not connect to server"));
  EXPECT_EQ(rig.app->events().back(),
            "toast " + retry_toast("Cloud network error: Could not connect to server", 1));
  EXPECT_EQ(rig.recorder->failed_dictation(), RecordingId{1});
  EXPECT_TRUE(history(*rig.db).empty());
  EXPECT_TRUE(rig.usage.empty());
  const auto kept_clips = clips(rig.data_dir);
  ASSERT_EQ(kept_clips.size(), 1u);

  // The relay is back, and the user is in another program by now.
  rig.engine->reply = std::string("hello world");
  rig.focus_app("/usr/bin/gedit", "Text Editor", "notes.txt");
  rig.app->clear();
  // Retrying recording 1 sends the same samples again. The row takes the app focused now, the
  // original one-second duration and the already kept clip, and no second clip file appears.
  const auto sent = rig.retry(settings, 1);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "Hello world.");
  EXPECT_THAT(rig.app->events(),
              ElementsAre("recording-state \"Transcribing\"", "transcription://final \"Hello world.\"",
                          "learning://changed 1", "recording-state \"Ready\""));
  EXPECT_EQ(rig.pasted, std::vector<std::string>{"Hello world."});
  const auto calls = rig.engine->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].samples, calls[0].samples);
  const auto rows = history(*rig.db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].app_bundle_id, "gedit");
  EXPECT_EQ(rows[0].duration_ms, 1000);
  EXPECT_EQ(rows[0].audio_path, kept_clips[0].string());
  EXPECT_EQ(clips(rig.data_dir), kept_clips);
  ASSERT_EQ(rig.usage.size(), 1u);
  EXPECT_EQ(rig.usage[0].properties.at("duration_ms"), Json(1000));
  EXPECT_EQ(rig.autolearn.size(), 1u);
  // Success clears the kept dictation, so the next retry finds nothing. It answers with an error
  // and a plain toast, and writes no row.
  EXPECT_EQ(rig.recorder->failed_dictation(), std::nullopt);
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Ready);

  // Sent once: a second press has nothing left to send, and says so.
  rig.app->clear();
  const auto again = rig.retry(settings, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That dictation is no longer kept.");
  EXPECT_THAT(rig.app->events(), ElementsAre("toast \"That dictation is no longer kept.\""));
  EXPECT_EQ(history(*rig.db).size(), 1u);
}

// The kept audio lives in memory only (no clip unless clips are kept), until
// the next recording starts; one that fails whole again is kept again.
TEST_F(PipelineTest, TheKeptAudioLastsUntilTheNextRecordingStarts) {
  // Without clips kept, nothing is written to the audio folder, yet the failed audio is still held
  // for retry. A retry that fails whole again keeps it under the same id.
  rig.engine->reply = Error{"Cloud error 500 Internal Server Error: relay broke"};
  rig.record(1.0, settings);
  ASSERT_THAT(rig.stop(settings), test::FailsWith("Cloud error 500 Internal Server Error: relay broke"));
  EXPECT_EQ(rig.recorder->failed_dictation(), RecordingId{1});
  EXPECT_TRUE(clips(rig.data_dir).empty());

  // Sent again and failing whole again: still kept, with its toast's button.
  rig.app->clear();
  ASSERT_THAT(rig.retry(settings, 1), test::FailsWith("Cloud error 500 Internal Server Error: relay broke"));
  EXPECT_EQ(rig.app->events().back(),
            "toast " + retry_toast("Cloud error 500 Internal Server Error: relay broke", 1));
  EXPECT_EQ(rig.recorder->failed_dictation(), RecordingId{1});

  // While the next one records, the kept one is gone, and nothing is sent.
  rig.record(1.0, settings);
  EXPECT_EQ(rig.recorder->failed_dictation(), std::nullopt);
  rig.app->clear();
  const auto while_recording = rig.retry(settings, 1);
  ASSERT_FALSE(while_recording);
  EXPECT_EQ(while_recording.error(), "Already recording or transcribing");
  EXPECT_EQ(rig.engine->calls().size(), 2u);
  ASSERT_THAT(rig.stop(settings), test::FailsWith("Cloud error 500 Internal Server Error: relay broke"));
  // The new whole failure is kept as id 2. Retrying id 1 then fails with "no longer kept" and
  // makes no call (3 calls: two stops and the earlier retry).
  EXPECT_EQ(rig.recorder->failed_dictation(), RecordingId{2});
  EXPECT_EQ(rig.retry(settings, 1).error(), "That dictation is no longer kept.");
  EXPECT_EQ(rig.recorder->failed_dictation(), RecordingId{2});
  EXPECT_EQ(rig.engine->calls().size(), 3u);

  // A dictation that works keeps nothing, and neither does one that fails after its transcript came.
  rig.engine->reply = std::string("hello world");
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  // A paste failure comes after a transcript, so that dictation is not kept for retry.
  rig.keys.fail_create("cannot open display");
  rig.record(1.0, settings);
  ASSERT_THAT(rig.stop(settings), test::FailsWith("cannot open display"));
  EXPECT_EQ(rig.recorder->failed_dictation(), std::nullopt);
}

// The relay credential is set on every dictation: after sign-out the old
// token is not sent again.
TEST(PipelineCloudEngine, CredentialFollowsEveryDictation) {
  // The real CloudEngine posts to a fake HTTP service. Its encoder returns one zero byte per
  // sample, enough to form a request body.
  auto started = test::FakeHttpService::start();
  ASSERT_TRUE(started) << started.error();
  auto service = std::move(*started);
  service->on("/transcribe", test::ScriptedReply{.body = R"({"transcript":"hello"})"});
  auto engine =
      CloudEngine::create({.url = service->url("/transcribe"), .timeout = std::chrono::seconds(5)},
                          [](std::span<const float> s) { return std::vector<std::uint8_t>(s.size(), 0); });
  ASSERT_TRUE(engine) << engine.error();
  DictationRig rig(*engine);

  Settings settings = test_settings();
  settings.cloud_language = "hi-IN";
  settings.cloud_mode = "translate";
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  // The first request carries "Bearer token-1" from the default settings. With the token cleared,
  // the second request has no Authorization header at all.
  settings.account.id_token.clear();
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));

  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  // Signed out there is no token to send, and no header that pretends one.
  EXPECT_EQ(requests[1].header_count("Authorization"), 0u);
  // The multipart body carries the cloud language first and the mode second; the long-recording
  // test reads the audio from the third part.
  auto parts = test::parse_multipart(requests[0]);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->at(0).body, "hi-IN");
  EXPECT_EQ(parts->at(1).body, "translate");
}

// The token is renewed only once the recording has ended, and a renewal that
// fails in any way never costs the dictation: the stored token goes out.
TEST(PipelineCloudEngine, RenewalComesAfterTheStopAndNeverDropsIt) {
  auto started = test::FakeHttpService::start();
  ASSERT_TRUE(started) << started.error();
  auto service = std::move(*started);
  service->on("/transcribe", test::ScriptedReply{.body = R"({"transcript":"hello"})"});
  auto engine =
      CloudEngine::create({.url = service->url("/transcribe"), .timeout = std::chrono::seconds(5)},
                          [](std::span<const float> s) { return std::vector<std::uint8_t>(s.size(), 0); });
  ASSERT_TRUE(engine) << engine.error();
  // One rig and engine serve all cases, so each case records and stops once more and the requests
  // pile up, one per case, in case order.
  DictationRig rig(*engine);
  const Settings settings = test_settings();

  const struct {
    const char* name;
    std::function<std::string()> renewal;
    const char* sent;
  } cases[] = {
      {"renewed", [] { return std::string("token-2"); }, "Bearer token-2"},
      {"throws", []() -> std::string { throw std::runtime_error("endpoint unreachable"); }, "Bearer token-1"},
      {"throws something else", []() -> std::string { throw 5; }, "Bearer token-1"},
  };
  for (const auto& c : cases) {
    std::optional<RecorderState> state_seen;
    std::optional<bool> capturing_seen;
    // The renewal callback checks the snapshot it receives (still token-1), the recorder state and
    // whether capture is still running. The capture's is_recording is read under the capture's
    // mutex. A returned token is sent; a throw of any type, standard exception or int, falls back
    // to token-1.
    rig.services.credential = [&](const Settings& snapshot) {
      EXPECT_EQ(snapshot.account.id_token, "token-1");
      state_seen = rig.recorder->recorder_state();
      const auto& capture = rig.recorder->capture();
      std::lock_guard lock(capture->mutex);
      capturing_seen = capture->capture->is_recording();
      return c.renewal();
    };
    rig.record(1.0, settings);
    const auto result = rig.stop(settings);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // The fake reply "hello" comes back as the prose form "Hello.".
    EXPECT_EQ(*result, "Hello.") << c.name;
    EXPECT_EQ(state_seen, RecorderState::Transcribing) << c.name;
    EXPECT_EQ(capturing_seen, false) << c.name;
  }
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(requests[i].header("Authorization"), cases[i].sent) << cases[i].name;
}

// A dictation longer than one request may carry, through the real engine: it
// goes in pieces of at most 28.0 s, each a 16 kHz WAV, each sent once, and
// comes back as one text, one history row and one clip of the whole
// recording. A piece that fails, however it fails, costs its own stretch
// only: the others are pasted and stored in order, and the toast says which
// stretch is missing and why. Only when every piece fails does the dictation
// fail, with the first piece's text.
TEST(PipelineCloudEngine, ALongRecordingGoesInPiecesAndKeepsWhatWasTranscribed) {
  // Sixty seconds at 16 kHz is 960000 samples. Two pieces of at most 28.0 s hold at most 56 s, so
  // exactly three requests are expected. Failing cases pick requests by arrival number, and a
  // middle failure drops only the second stretch.
  constexpr const char* kBroken = R"({"error":{"message":"relay broke","code":"internal"}})";
  const test::ScriptedReply broken{.status = 500, .body = kBroken};
  const struct Case {
    const char* what;
    std::set<int> failing;  // the requests, numbered as they arrive, that fail
    test::ScriptedReply failure;
    std::string error;  // how the engine tells the failure; empty: a network error
  } cases[] = {
      {"every piece answers", {}, {}, ""},
      {"the second piece answers 500", {2}, broken, read_cloud_failure(500, kBroken).text},
      {"the second piece's connection is reset", {2}, {.reset_connection = true}, ""},
      {"the second piece's connection is closed", {2}, {.drop_connection = true}, ""},
      {"every piece fails", {1, 2, 3}, broken, read_cloud_failure(500, kBroken).text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = test::FakeHttpService::start();
    ASSERT_TRUE(started) << started.error();
    auto service = std::move(*started);
    std::atomic<int> answered = 0;
    // The handler counts requests atomically as they arrive. It returns the case's failure for the
    // listed numbers and otherwise a transcript "part N", so the joined text shows which pieces
    // survived.
    service->on("/transcribe", [&](const test::RecordedRequest&) {
      const int number = ++answered;
      if (c.failing.contains(number)) return c.failure;
      return test::ScriptedReply{.body = fmt::format(R"({{"transcript":"part {}"}})", number)};
    });
    auto engine =
        CloudEngine::create({.url = service->url("/transcribe"), .timeout = std::chrono::seconds(5)},
                            [](std::span<const float> s) { return *encode_wav_16k(s); });
    ASSERT_TRUE(engine) << engine.error();
    DictationRig rig(*engine);
    Settings settings = test_settings();
    settings.keep_audio_clips = true;
    rig.record(60.0, settings);
    rig.app->clear();
    const auto result = rig.stop(settings);

    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::size_t> ends;
    std::size_t total = 0;
    for (const auto& request : requests) {
      auto parts = test::parse_multipart(request);
      ASSERT_TRUE(parts) << parts.error();
      // The third multipart part is the WAV. Its sample rate is read from byte offset 24 of the
      // 44-byte header, and 16-bit samples follow, so samples = (size − 44) / 2. ends collects the
      // cumulative sample count where each piece stops.
      const std::string& wav = parts->at(2).body;
      ASSERT_GE(wav.size(), 44u);
      std::uint32_t rate = 0;
      std::memcpy(&rate, wav.data() + 24, 4);
      EXPECT_EQ(rate, 16000u);
      const std::size_t samples = (wav.size() - 44) / 2;
      EXPECT_LE(samples, kMaxPieceSamples);
      total += samples;
      ends.push_back(total);
    }
    // The pieces together cover the recording to within two samples. The one kept clip is the
    // whole recording: 44 header bytes plus 2 per sample.
    EXPECT_NEAR(static_cast<double>(total), 60.0 * 16000, 2.0);
    const auto kept = clips(rig.data_dir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(kept[0]), 44u + 2u * total);

    const auto rows = history(*rig.db);
    const auto toasts = [&] {
      std::vector<std::string> found;
      for (const auto& event : rig.app->events())
        if (event.starts_with("toast ")) found.push_back(read_toast(Json::parse(event.substr(6)))->text);
      return found;
    }();
    // Only a dictation of which nothing came back is kept to be sent again.
    EXPECT_EQ(rig.recorder->failed_dictation(),
              c.failing.size() == 3 ? std::optional<RecordingId>(1) : std::nullopt);
    // Only when all three pieces fail does the dictation fail, with no paste and no row. The error
    // and its one toast give the engine's text for the failure.
    if (c.failing.size() == 3) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(toasts, std::vector<std::string>{c.error});
      EXPECT_TRUE(rig.pasted.empty());
      EXPECT_TRUE(rows.empty());
      continue;
    }
    // A failed middle piece drops only its text: "part 1 part 3" is stored raw and becomes "Part 1
    // part 3." when pasted. duration_ms still comes from all the samples sent.
    const std::string raw = c.failing.empty() ? "part 1 part 2 part 3" : "part 1 part 3";
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.failing.empty() ? "Part 1 part 2 part 3." : "Part 1 part 3.");
    EXPECT_EQ(rig.pasted, std::vector<std::string>{*result});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].raw_text, raw);
    EXPECT_EQ(rows[0].duration_ms, duration_ms_of(total));
    EXPECT_EQ(rows[0].audio_path, kept[0].string());
    if (c.failing.empty()) {
      EXPECT_TRUE(toasts.empty());
      continue;
    }
    // The toast comes with the return to Ready, after the paste and the row.
    EXPECT_EQ(rig.app->events().back().rfind("toast ", 0), 0u);
    ASSERT_EQ(toasts.size(), 1u);
    // The missing stretch runs from the end of piece one to the end of piece two, both formatted
    // by recording_time. After the prefix comes the engine's error, or for reset or closed
    // connections a "Cloud network error: " message with a non-empty cause.
    const std::string prefix =
        fmt::format("Part of the dictation ({} to {}) could not be transcribed: ", recording_time(ends[0]),
                    recording_time(ends[1], true));
    EXPECT_EQ(toasts[0].substr(0, prefix.size()), prefix);
    const std::string told = toasts[0].substr(std::min(prefix.size(), toasts[0].size()));
    if (c.error.empty()) {
      EXPECT_THAT(told, ::testing::StartsWith("Cloud network error: "));
      EXPECT_GT(told.size(), std::string_view("Cloud network error: ").size());
    } else {
      EXPECT_EQ(told, c.error);
    }
    // The same toast text is also written to the log under the [velmora] prefix.
    EXPECT_TRUE(rig.logs.mentions("[velmora] " + toasts[0]));
  }
}

// The usage event goes out through the real analytics client.
TEST(PipelineAnalytics, DictationCompletedReachesTheService) {
  auto started = test::FakeHttpService::start();
  ASSERT_TRUE(started) << started.error();
  auto service = std::move(*started);
  service->on("/track", test::ScriptedReply{.body = "1"});
  // The real analytics client gets a fixed clock and random source and posts to the fake service's
  // /track. The rig's track_event hook forwards each usage event to it.
  Analytics analytics({.service_url = service->url(""), .project_token = "0123456789abcdef0123456789abcdef"},
                      {.unix_now = [] { return std::int64_t{1700000000}; },
                       .random = [] { return std::optional(std::array<std::uint8_t, 16>{}); }});
  DictationRig rig;
  rig.services.track_event = [&](const std::string& event, const std::string& id,
                                 std::map<std::string, Json> props) {
    analytics.track_event(event, id, std::move(props));
  };
  Settings settings = test_settings();
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  // The request may arrive after stop returns, so the test waits up to ten seconds for it before
  // reading the body.
  ASSERT_TRUE(service->wait_for_requests(1, std::chrono::seconds(10)));
  const auto request = service->requests().at(0);
  EXPECT_EQ(request.path, "/track");
  EXPECT_THAT(request.body, HasSubstr(R"("event":"dictation_completed")"));
  EXPECT_THAT(request.body, HasSubstr(R"("distinct_id":"sub-1")"));
  EXPECT_THAT(request.body, HasSubstr(R"("words":2)"));
}

}  // namespace
}  // namespace velmora::testing
