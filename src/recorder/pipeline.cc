#include "recorder/pipeline.h"

#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "audio/resample.h"
#include "base/exception_text.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "cleanup/postprocess.h"
#include "cleanup/scrub.h"
#include "db/corrections.h"
#include "db/profiles.h"
#include "db/snippets.h"
#include "db/transcriptions.h"
#include "db/vocab.h"
#include "forms/format.h"
#include "learning/corrections_step.h"
#include "recorder/clips.h"
#include "recorder/local_clock.h"
#include "recorder/pieces.h"
#include "recorder/prompt.h"
#include "spoken/voice_commands.h"
#include "transcribe/cloud_engine.h"

namespace velmora {

namespace {

constexpr std::int64_t kAppVocabularyLimit = 20;
constexpr std::int64_t kGlobalVocabularyLimit = 10;
constexpr std::int64_t kPromptCorrectionLimit = 10;

// The blocking step's answer: the 16 kHz audio and the token to send with it.
struct Converted {
  Result<std::vector<float>> samples = std::vector<float>{};
  std::string token;
};

// One run of the pipeline, kept alive by the continuations that carry it.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(Recorder& recorder, const PipelineServices& services, std::shared_ptr<AppHandle> app, Settings settings,
      std::filesystem::path data_dir, std::filesystem::path model_dir, StopDone done)
      : m_recorder(recorder),
        m_services(services),
        m_app(std::move(app)),
        m_settings(std::move(settings)),
        m_data_dir(std::move(data_dir)),
        m_model_dir(std::move(model_dir)),
        m_done(std::move(done)) {}

  void begin(std::optional<RecordingId> only) {
    m_start = m_services.runtime->now();
    auto taken = m_recorder.begin_transcribing(*m_app, only);
    if (!taken) {
      m_done(std::move(taken).take_error());
      return;
    }
    m_recording = *taken;
    guarded([&] { take_audio(); });
  }

  // The kept audio of a dictation that failed whole goes through the same
  // steps as a new one: read where the text is to go now, transcribe, paste,
  // store. A failure to begin is told at once.
  void retry(RecordingId recording) {
    m_start = m_services.runtime->now();
    auto taken = m_recorder.begin_retry(*m_app, recording);
    if (!taken) {
      m_app->emit("toast", Json(taken.error()));
      m_done(std::move(taken).take_error());
      return;
    }
    m_recording = recording;
    m_clip = std::move(taken->clip);
    auto self = shared_from_this();
    m_services.runtime->run_blocking_then(
        detached([credential = m_services.credential, settings = m_settings] {
          return token_for(credential, settings);
        }),
        detached([self, samples = std::move(taken->samples)](std::string token) mutable {
          self->guarded([&] {
            self->m_token = std::move(token);
            self->prepare_transcription(std::move(samples));
          });
        }));
  }

 private:
  const AppProfileRow* profile_in_force() const {
    return m_profile && m_profile->enabled ? &*m_profile : nullptr;
  }

  // A fault of our own (an exception) must not leave the recorder Transcribing
  // or the caller waiting: it ends the run like any failure.
  template <typename Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (...) {
      finish_failed(Error{fmt::format("Dictation failed: {}", exception_text(std::current_exception()))});
    }
  }

  void finish_failed(Error error, std::optional<ToastAction> action = std::nullopt) {
    if (m_finished) return;
    m_finished = true;
    m_recorder.finish_transcribing(*m_app, error.message, std::move(action));
    m_done(std::move(error));
  }

  // Blocking. The token to send: renewed when it must be; a renewal that
  // fails or throws leaves the snapshot's token.
  static std::string token_for(const CredentialSource& credential, const Settings& settings) {
    if (!credential) return settings.account.id_token;
    try {
      return credential(settings);
    } catch (...) {
      log_error("ID token renewal failed: {}", exception_text(std::current_exception()));
      return settings.account.id_token;
    }
  }

  void finish_ok() {
    m_finished = true;
    m_recorder.finish_transcribing(*m_app, m_missing_notice);
    m_done(std::move(m_text));
  }

  // Stops the silence watcher and the capture, then converts the audio.
  void take_audio() {
    m_recorder.stop_streaming_task();
    auto audio = m_recorder.stop_capture(m_settings.prewarm_microphone);
    if (!audio) return finish_failed(std::move(audio).take_error());
    if (audio->reached_cap) m_app->emit("toast", Json(cap_stop_notice(*audio->reached_cap)));

    // The token is renewed, when it must be, only now that the microphone is
    // off; a renewal that fails or throws leaves the snapshot's token.
    auto self = shared_from_this();
    // Shared, not copied: the runtime's tasks are copyable, the recording's blocks are not.
    auto recorded = std::make_shared<RecordedAudio>(std::move(audio).value());
    m_services.runtime->run_blocking_then(
        detached([recorded, credential = m_services.credential,
                  settings = m_settings]() mutable -> Converted {
          Converted converted;
          try {
            converted.samples = resample_to_16k(std::move(*recorded));
          } catch (...) {
            converted.samples =
                fail("Audio processing join error: {}", exception_text(std::current_exception()));
          }
          converted.token = converted.samples ? token_for(credential, settings) : settings.account.id_token;
          return converted;
        }),
        detached([self](Converted converted) {
          self->guarded([&] {
            self->m_token = std::move(converted.token);
            if (!converted.samples) return self->finish_failed(std::move(converted.samples).take_error());
            self->prepare_transcription(
                std::make_shared<const std::vector<float>>(std::move(converted.samples).value()));
          });
        }));
  }

  // The clip, the context, the prompt and the engine.
  void prepare_transcription(std::shared_ptr<const std::vector<float>> samples) {
    m_samples = samples;
    m_duration_ms = duration_ms_of(samples->size());

    // A dictation sent again has its clip already.
    if (m_settings.keep_audio_clips && !m_clip) {
      auto clip = persist_audio_clip(*samples, m_data_dir, unix_millis(m_services.wall_clock()));
      if (clip) {
        m_clip = std::move(clip).value();
      } else {
        log_error("Failed to persist audio clip: {}", clip.error());
      }
    }

    read_context();
    const TranscribeOptions options = build_options();

    auto engine = m_recorder.current_engine();
    if (auto* cloud = engine_cast<CloudEngine>(*engine)) {
      cloud->set_cloud_language_mode(m_settings.cloud_language, m_settings.cloud_mode);
      // Also when empty: a signed-out account's token must not be sent again.
      cloud->set_engine_credential(m_token);
    }

    // A recording longer than one request may carry goes in pieces.
    auto self = shared_from_this();
    transcribe_in_pieces(*m_services.runtime, std::move(engine), m_model_dir, std::move(samples), options,
                         [self](Result<PiecesTranscript> transcript) {
                           self->guarded([&] { self->after_transcription(std::move(transcript)); });
                         });
  }

  void read_context() {
    LearningDb& db = *m_recorder.db();
    m_context = active_app_context(*m_services.foreground);
    if (m_context) {
      auto profile = get_app_profile(db, m_context->app_id);
      if (profile) m_profile = std::move(profile).value();
    }
    m_profile_disabled = m_profile && !m_profile->enabled;
    if (m_settings.form_aware_dictation && m_context && is_browser_app(m_context->app_id)) {
      m_field = focused_field_info(*m_services.accessibility);
    }
  }

  TranscribeOptions build_options() {
    LearningDb& db = *m_recorder.db();
    const AppProfileRow* profile = profile_in_force();
    std::string prompt =
        combine_prompts(profile ? profile->prompt_template : std::nullopt, m_settings.initial_prompt);

    if (m_context) {
      std::vector<std::string> terms;
      if (auto rows = vocabulary_for_app(db, m_context->app_id, kAppVocabularyLimit)) {
        for (auto& row : *rows) terms.push_back(std::move(row.term));
      }
      if (auto rows = global_vocabulary(db, kGlobalVocabularyLimit)) {
        for (auto& row : *rows) terms.push_back(std::move(row.term));
      }
      if (auto rows = corrections_for_app(db, m_context->app_id, kPromptCorrectionLimit)) {
        for (const auto& row : *rows) {
          const auto right = trim_white_space(row.right);
          if (!right.empty()) terms.emplace_back(right);
        }
      }
      if (!terms.empty()) prompt = build_vocabulary_prompt(prompt, terms, kVocabularyPromptBudget);
    }

    m_model = profile && profile->preferred_model && !trim_white_space(*profile->preferred_model).empty()
                  ? *profile->preferred_model
                  : m_settings.whisper_model;

    TranscribeOptions options = default_transcribe_options();
    options.language = m_settings.language;
    options.prompt = std::move(prompt);
    return options;
  }

  // The first text steps, the snippets, the selection.
  void after_transcription(Result<PiecesTranscript> transcript) {
    if (!transcript) {
      // Nothing came back: the audio is kept, in memory, for the toast's "Try again".
      m_recorder.keep_failed_dictation({m_recording, std::move(m_samples), m_clip});
      return finish_failed(std::move(transcript).take_error(),
                           ToastAction{"Try again", "retry_dictation", Json{{"recording", m_recording}}});
    }
    m_samples.reset();
    m_raw_text = std::move(transcript->text);
    // What was transcribed is delivered; the user is told what is missing.
    m_missing_notice = missing_pieces_notice(transcript->missing);
    if (m_missing_notice) log_warn("{}", *m_missing_notice);
    m_text = normalize_sentences(m_raw_text);

    LearningDb& db = *m_recorder.db();
    m_text = apply_learned_corrections(db, m_context, m_profile, std::move(m_text));

    if (auto snippets = all_snippets(db)) {
      m_snippets = std::move(snippets).value();
    } else {
      log_error("list_snippets failed: {}", snippets.error());
    }

    if (!snippets_need_selection(m_snippets)) return guarded([&] { deliver(std::nullopt); });

    auto self = shared_from_this();
    ClipboardInserter* inserter = m_services.inserter;
    m_services.runtime->run_blocking_then(
        // The inserter outlives the runtime, which ends first at shutdown.
        unretained(inserter,
                   [inserter]() -> std::optional<std::string> {
                     try {
                       auto selection = inserter->capture_selection();
                       if (!selection) return std::nullopt;
                       return std::move(selection).value();
                     } catch (...) {
                       return std::nullopt;
                     }
                   }),
        detached([self](std::optional<std::string> selection) {
          self->guarded([&] { self->deliver(std::move(selection)); });
        }));
  }

  // The remaining text steps, delivery and storage.
  void deliver(std::optional<std::string> selection) {
    const AppProfileRow* profile = profile_in_force();

    TextClipboardReader clipboard_reader(*m_services.clipboard);
    SnippetPlaceholders placeholders(*m_services.local_clock, clipboard_reader, std::move(selection));
    CommandOutcome outcome = apply_voice_commands(m_text, m_snippets, placeholders.resolver());
    m_text = std::move(outcome.text);

    const PostprocessMode mode =
        profile ? parse_postprocess_mode(profile->postprocess_mode) : PostprocessMode::Default;
    const CodeCase code_case = profile ? parse_code_case(profile->code_case) : CodeCase::Snake;
    m_text = apply_postprocess_mode(m_text, mode, outcome.code_mode, code_case);

    if (!m_text.empty()) m_text = scrub_hallucinations(remove_repeated_words(m_text));

    if (m_field) {
      const FieldKind kind = detect_field_kind(*m_field);
      if (kind != FieldKind::Plain && !m_text.empty()) {
        std::string formatted = format_for_field(kind, m_text);
        // Lengths only: the texts may be card numbers, addresses or phone numbers.
        log_info("form-aware: kind={} {} chars -> {} chars", field_kind_text(kind), utf8_length(m_text),
                 utf8_length(formatted));
        m_text = std::move(formatted);
      }
    }
    // The transcript came clean; a snippet, the clipboard, the selection or a
    // learned correction may not have.
    m_text = strip_control_characters(m_text);

    if (!m_settings.account.google_sub.empty() && !m_text.empty() && m_services.track_event) {
      m_services.track_event(
          "dictation_completed", m_settings.account.google_sub,
          {
              {"words", Json(static_cast<std::uint64_t>(split_white_space(m_text).size()))},
              {"chars", Json(static_cast<std::uint64_t>(utf8_length(m_text)))},
              {"duration_ms", Json(m_duration_ms)},
              {"language", Json(m_settings.cloud_language)},
              {"mode", Json(m_settings.cloud_mode)},
              {"engine", Json("cloud")},
          });
    }

    m_app->emit("transcription://final", Json(m_text));

    if (!m_text.empty()) {
      if (outcome.clipboard_instead) {
        auto placed = m_services.inserter->copy_text(m_text);
        if (!placed) return finish_failed(std::move(placed).take_error());
        m_app->emit("toast", Json("Copied to clipboard (skipped paste \u2014 said 'clipboard instead')."));
      } else {
        auto pasted = m_services.inserter->paste_via_clipboard(m_text);
        if (!pasted) return finish_failed(std::move(pasted).take_error());
        mark_paste_in_input();
      }
    }

    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_services.runtime->now() - m_start);
    store(latency.count(), outcome.clipboard_instead);
    finish_ok();
  }

  // The user's edits of the paste are the input that comes after its chord:
  // marked at once, since the history row written next can take seconds on
  // a busy disk, and the user edits what they see arrive meanwhile.
  void mark_paste_in_input() {
    if (!m_services.input || !m_services.start_autolearn) return;
    auto mark = m_services.input->mark();
    if (!mark) {
      log_warn(kAutoLearnLog, "the paste's place in the desktop's input is unknown: {}", mark.error());
      return;
    }
    m_pasted_at = *mark;
  }

  void store(std::int64_t latency_ms, bool clipboard_instead) {
    bool stored = false;
    if (m_settings.save_transcriptions && !m_text.empty() && !m_profile_disabled) {
      std::optional<std::string_view> app_id;
      std::optional<std::string_view> title;
      if (m_context) {
        app_id = m_context->app_id;
        if (m_context->title) title = *m_context->title;
      }
      const NewTranscription row{
          .raw_text = m_raw_text,
          .cleaned_text = m_text,
          .model = m_model,
          .source = "local",
          .created_at = unix_seconds(m_services.wall_clock()),
          .audio_path = m_clip,
          .app_bundle_id = app_id,
          .app_title = title,
          .duration_ms = m_duration_ms,
          .latency_ms = latency_ms,
      };
      auto id = insert_transcription(*m_recorder.db(), row);
      if (id) {
        stored = true;
        m_app->emit("learning://changed", Json(1));
        if (!clipboard_instead && m_services.start_autolearn)
          m_services.start_autolearn(*id, m_text, m_context, m_pasted_at);
      } else {
        log_error("Failed to log transcription: {}", id.error());
        if (m_services.history_notice && m_services.history_notice->first()) {
          const auto& problem = m_recorder.db()->write_problem();
          m_app->emit("toast", Json(fmt::format("History is not being saved: {}",
                                                problem ? problem->cause : id.error())));
        }
      }
    }
    if (!stored && m_clip) {
      std::error_code ignored;
      std::filesystem::remove(*m_clip, ignored);
    }
  }

  Recorder& m_recorder;
  const PipelineServices m_services;
  const std::shared_ptr<AppHandle> m_app;
  const Settings m_settings;
  const std::filesystem::path m_data_dir;
  const std::filesystem::path m_model_dir;
  StopDone m_done;
  bool m_finished = false;

  std::chrono::steady_clock::time_point m_start{};
  RecordingId m_recording = 0;
  std::shared_ptr<const std::vector<float>> m_samples;  // until the transcript is in
  std::string m_token;
  std::int64_t m_duration_ms = 0;
  std::optional<std::filesystem::path> m_clip;
  std::optional<AppContext> m_context;
  std::optional<AppProfileRow> m_profile;
  bool m_profile_disabled = false;
  std::optional<FocusedField> m_field;
  std::string m_model;
  std::string m_raw_text;
  std::optional<std::string> m_missing_notice;  // pieces of a long recording that failed
  std::string m_text;
  std::optional<InputMark> m_pasted_at;
  std::vector<SnippetRow> m_snippets;
};

}  // namespace

std::int64_t duration_ms_of(std::size_t samples_16k) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t product = samples_16k > static_cast<std::uint64_t>(kMax / 1000)
                                   ? kMax
                                   : static_cast<std::int64_t>(samples_16k) * 1000;
  return product / 16000;
}

void stop_and_transcribe(Recorder& recorder, const PipelineServices& services, std::shared_ptr<AppHandle> app,
                         Settings settings, std::filesystem::path data_dir, std::filesystem::path model_dir,
                         StopDone done, std::optional<RecordingId> only) {
  auto run = std::make_shared<Run>(recorder, services, std::move(app), std::move(settings),
                                   std::move(data_dir), std::move(model_dir), std::move(done));
  run->begin(only);
}

void retry_failed_dictation(Recorder& recorder, const PipelineServices& services,
                            std::shared_ptr<AppHandle> app, Settings settings, std::filesystem::path data_dir,
                            std::filesystem::path model_dir, RecordingId recording, StopDone done) {
  auto run = std::make_shared<Run>(recorder, services, std::move(app), std::move(settings),
                                   std::move(data_dir), std::move(model_dir), std::move(done));
  run->retry(recording);
}

}  // namespace velmora
