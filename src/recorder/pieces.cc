/*
 * Cuts a 16 kHz recording into pieces and transcribes them through a PieceRun. The run keeps a
 * piece's result slot for each piece. It starts up to kPiecesInFlight pieces, and each piece that
 * lands starts the next one not yet launched. The landing of the last piece gathers every result
 * and calls done. The helpers at the end format times in the recording and the notice listing the
 * stretches that failed.
 */
#include "recorder/pieces.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "base/exception_text.h"
#include "base/mutex.h"

namespace velmora {
namespace {

// Since a limit is begin plus kMaxPieceSamples, the search span starts after begin, so every cut
// moves forward and no piece is empty.
static_assert(kCutSearchSamples < kMaxPieceSamples);
// Steps tile the span and each window exactly, so windows can be summed from whole steps.
static_assert(kCutSearchSamples % kCutStepSamples == 0 && kCutWindowSamples % kCutStepSamples == 0);
static_assert(kCutWindowSamples <= kCutSearchSamples);

// Where the piece that may run up to `limit` ends: the middle of the quietest
// window of the search span before it. Energies are summed per step first, so
// equal audio gives exactly equal window energies and the latest one wins.
std::size_t quietest_cut(std::span<const float> samples, std::size_t limit) {
  constexpr std::size_t kSteps = kCutSearchSamples / kCutStepSamples;
  constexpr std::size_t kStepsPerWindow = kCutWindowSamples / kCutStepSamples;
  // With 4 s and 10 ms steps there are 400 steps and 10 per window, so 391 windows are compared.
  const std::size_t span_begin = limit - kCutSearchSamples;

  std::array<double, kSteps> step_energy{};
  for (std::size_t step = 0; step < kSteps; ++step) {
    const float* first = samples.data() + span_begin + step * kCutStepSamples;
    double sum = 0.0;
    for (std::size_t i = 0; i < kCutStepSamples; ++i) sum += static_cast<double>(first[i]) * first[i];
    step_energy[step] = sum;
  }

  double least = std::numeric_limits<double>::infinity();
  // This value stays only when no energy compares (NaN samples), and the cut then falls in the
  // latest window.
  std::size_t best = kSteps - kStepsPerWindow;
  for (std::size_t window = 0; window + kStepsPerWindow <= kSteps; ++window) {
    double energy = 0.0;
    for (std::size_t k = 0; k < kStepsPerWindow; ++k) energy += step_energy[window + k];
    // "<=" lets a later window of equal energy replace an earlier one.
    if (energy <= least) {
      least = energy;
      best = window;
    }
  }
  // For the first limit of 448000, span_begin is 384000, so the cut lies between 384800 and
  // 447200.
  return span_begin + best * kCutStepSamples + kCutWindowSamples / 2;
}

// The pieces of one recording in flight; kept alive by the work it queued.
class PieceRun : public std::enable_shared_from_this<PieceRun> {
 public:
  // m_pieces is computed from *m_samples, which works because m_samples is declared before it.
  // Each result slot starts as an empty success until its piece lands.
  PieceRun(Runtime& runtime, std::shared_ptr<TranscriptionEngine> engine, std::filesystem::path model_dir,
           std::shared_ptr<const std::vector<float>> samples, TranscribeOptions options,
           std::function<void(Result<PiecesTranscript>)> done)
      : m_runtime(runtime),
        m_engine(std::move(engine)),
        m_model_dir(std::move(model_dir)),
        m_samples(std::move(samples)),
        m_pieces(cut_into_pieces(*m_samples)),
        m_options(std::move(options)),
        m_done(std::move(done)),
        m_results(m_pieces.size(), Result<std::string>(std::string())) {}

  // m_next is set before any launch, because a launched piece may land on another thread and read
  // m_next at once.
  void start() {
    std::size_t first = 0;
    {
      MutexLock lock(m_mutex);
      first = std::min(kPiecesInFlight, m_pieces.size());
      m_next = first;
    }
    for (std::size_t index = 0; index < first; ++index) launch(index);
  }

 private:
  void launch(std::size_t index) {
    // The captured self keeps the run alive until both callbacks have run, after the caller has
    // dropped it.
    auto self = shared_from_this();
    m_runtime.run_blocking_then(
        detached([self, index] { return self->transcribe_piece(index); }),
        detached([self, index](Result<std::string> text) { self->landed(index, std::move(text)); }));
  }

  // On the blocking pool; pieces only read the recording, side by side.
  Result<std::string> transcribe_piece(std::size_t index) {
    // Exceptions become a failed result, so the piece still lands and the count of landed pieces
    // can complete.
    try {
      const SampleRange range = m_pieces[index];
      std::vector<float> piece(m_samples->begin() + static_cast<std::ptrdiff_t>(range.begin),
                               m_samples->begin() + static_cast<std::ptrdiff_t>(range.end));
      return transcribe_blocking(*m_engine, m_model_dir, std::move(piece), m_options);
    } catch (...) {
      return fail("Transcription join error: {}", exception_text(std::current_exception()));
    }
  }

  // On a task worker, for each piece as it ends.
  void landed(std::size_t index, Result<std::string> text) {
    // Decided under the lock, but acted on after it, so done and launch never run while holding
    // m_mutex.
    std::optional<Result<PiecesTranscript>> outcome;
    std::optional<std::size_t> next;
    {
      MutexLock lock(m_mutex);
      m_results[index] = std::move(text);
      // Only the landing that completes the count gathers, so done is called once.
      if (++m_landed == m_pieces.size()) {
        outcome = gather();
      } else if (m_next < m_pieces.size()) {
        // Each landing starts at most one new piece, which keeps at most kPiecesInFlight pieces
        // running.
        next = m_next++;
      }
    }
    if (outcome) return m_done(std::move(*outcome));
    if (next) launch(*next);
  }

  Result<PiecesTranscript> gather() REQUIRES(m_mutex) {
    PiecesTranscript transcript;
    std::vector<std::string> texts;
    for (std::size_t index = 0; index < m_pieces.size(); ++index) {
      Result<std::string>& result = m_results[index];
      if (result) {
        texts.push_back(std::move(result).value());
      } else {
        transcript.missing.push_back({m_pieces[index], result.error()});
      }
    }
    // Every piece failed: the first one's error, picked among them, not passed on.
    if (texts.empty()) return std::move(m_results.front()).take_error();
    transcript.text = fmt::format("{}", fmt::join(texts, " "));
    return transcript;
  }

  Runtime& m_runtime;
  const std::shared_ptr<TranscriptionEngine> m_engine;
  const std::filesystem::path m_model_dir;
  const std::shared_ptr<const std::vector<float>> m_samples;
  const std::vector<SampleRange> m_pieces;
  const TranscribeOptions m_options;
  const std::function<void(Result<PiecesTranscript>)> m_done;

  Mutex m_mutex;
  std::vector<Result<std::string>> m_results GUARDED_BY(m_mutex);
  std::size_t m_next GUARDED_BY(m_mutex) = 0;
  std::size_t m_landed GUARDED_BY(m_mutex) = 0;
};

constexpr std::size_t kSampleRate = 16000;

}  // namespace

// At exactly 448000 samples the recording stays one piece, and an empty one gives {0, 0}. Longer
// recordings are cut repeatedly until the rest fits within the limit.
std::vector<SampleRange> cut_into_pieces(std::span<const float> samples) {
  std::vector<SampleRange> pieces;
  std::size_t begin = 0;
  while (samples.size() - begin > kMaxPieceSamples) {
    const std::size_t cut = quietest_cut(samples, begin + kMaxPieceSamples);
    pieces.push_back({begin, cut});
    begin = cut;
  }
  pieces.push_back({begin, samples.size()});
  return pieces;
}

Result<std::string> transcribe_blocking(TranscriptionEngine& engine, const std::filesystem::path& model_dir,
                                        std::vector<float> samples, TranscribeOptions options) {
  // Prepare runs before every transcription, and its error is returned instead of one.
  VELMORA_TRY(engine.prepare(model_dir));
  return engine.transcribe(std::move(samples), std::move(options));
}

void transcribe_in_pieces(Runtime& runtime, std::shared_ptr<TranscriptionEngine> engine,
                          std::filesystem::path model_dir, std::shared_ptr<const std::vector<float>> samples,
                          TranscribeOptions options, std::function<void(Result<PiecesTranscript>)> done) {
  // Shared ownership is needed because launch calls shared_from_this.
  auto run = std::make_shared<PieceRun>(runtime, std::move(engine), std::move(model_dir), std::move(samples),
                                        std::move(options), std::move(done));
  run->start();
}

std::string recording_time(std::size_t sample, bool round_up) {
  // 440000 samples is 27.5 s, which gives "0:27", or "0:28" when rounding up. 57600000 samples
  // gives "1:00:00".
  const std::size_t seconds = sample / kSampleRate + (round_up && sample % kSampleRate != 0 ? 1 : 0);
  if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::optional<std::string> missing_pieces_notice(std::span<const MissingPiece> missing) {
  if (missing.empty()) return std::nullopt;
  std::vector<SampleRange> spans;
  std::vector<std::string> errors;
  for (const MissingPiece& piece : missing) {
    // Pieces whose end meets the next one's begin merge into one span. For example, [448000,
    // 896000) followed by [896000, 1344000) is reported as 0:28 to 1:24.
    if (!spans.empty() && spans.back().end == piece.range.begin) {
      spans.back().end = piece.range.end;
    } else {
      spans.push_back(piece.range);
    }
    // Each error appears once, in the order it was first met.
    if (std::find(errors.begin(), errors.end(), piece.error) == errors.end()) errors.push_back(piece.error);
  }
  std::vector<std::string> places;
  for (const SampleRange& span : spans)
    places.push_back(fmt::format("{} to {}", recording_time(span.begin), recording_time(span.end, true)));
  return fmt::format("{} of the dictation ({}) could not be transcribed: {}",
                     spans.size() == 1 ? "Part" : "Parts", fmt::join(places, ", "), fmt::join(errors, "; "));
}

}  // namespace velmora
