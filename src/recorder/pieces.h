// A recording longer than one cloud request may carry is transcribed in
// pieces: each cut where the speech is quietest shortly before the limit, the
// pieces sent side by side, their transcripts joined in order. A piece that
// fails costs only its own stretch of the recording.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "transcribe/engine.h"

namespace velmora {

// 28.0 s of 16 kHz samples: the longest clip the cloud engine sends.
inline constexpr std::size_t kMaxPieceSamples = 28 * 16000;
// The cut is looked for in the last 4 s before the limit ...
inline constexpr std::size_t kCutSearchSamples = 4 * 16000;
// ... as the middle of its quietest 100 ms, tried every 10 ms.
inline constexpr std::size_t kCutWindowSamples = 1600;
inline constexpr std::size_t kCutStepSamples = 160;
inline constexpr std::size_t kPiecesInFlight = 3;

struct SampleRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SampleRange&) const = default;
};

// The pieces of a recording of 16 kHz samples, in order, covering it without
// gap or overlap, none longer than kMaxPieceSamples. A recording no longer
// than that is one piece (an empty one too). Otherwise each piece ends in the
// middle of the 100 ms window of least energy among those in the 4 s before
// the limit (the latest of equally quiet ones), and the next starts there.
std::vector<SampleRange> cut_into_pieces(std::span<const float> samples);

// A piece whose transcription failed, and why.
struct MissingPiece {
  SampleRange range;
  std::string error;
  bool operator==(const MissingPiece&) const = default;
};

// What came back of a recording's pieces: the transcripts of those that were
// transcribed, joined in order with one space, and those that were not.
struct PiecesTranscript {
  std::string text;
  std::vector<MissingPiece> missing;  // in the order of the recording
};

// The engine's prepare with the model folder, then its transcription. Blocking.
Result<std::string> transcribe_blocking(TranscriptionEngine& engine, const std::filesystem::path& model_dir,
                                        std::vector<float> samples, TranscribeOptions options);

// Transcribes `samples` in the pieces of cut_into_pieces, each through
// transcribe_blocking on the blocking pool, at most kPiecesInFlight at once,
// each sent once. A piece that fails does not stop the others. `done`,
// called once on a task worker when every piece has ended, receives what
// came back; only when every piece failed, the error of the first piece
// instead. The recording is only read, so that the caller can keep it to
// send it again.
void transcribe_in_pieces(Runtime& runtime, std::shared_ptr<TranscriptionEngine> engine,
                          std::filesystem::path model_dir, std::shared_ptr<const std::vector<float>> samples,
                          TranscribeOptions options, std::function<void(Result<PiecesTranscript>)> done);

// "m:ss" (or "h:mm:ss" from an hour on) of a place in 16 kHz audio, in whole
// seconds: rounded down, or up with `round_up`.
std::string recording_time(std::size_t sample, bool round_up = false);

// What the user is told of the pieces missing from a dictation, each stretch
// of neighbouring pieces as one span: "Part of the dictation (0:27 to 0:55)
// could not be transcribed: Cloud error 500 ...", or "Parts of the dictation
// (0:27 to 0:55, 1:23 to 1:40) ..." with each different error once, in order.
// Nothing when no piece is missing.
std::optional<std::string> missing_pieces_notice(std::span<const MissingPiece> missing);

}  // namespace velmora
