// A recording longer than one cloud request may carry is transcribed in
// pieces: each cut where the speech is quietest shortly before the limit, the
// pieces sent side by side, their transcripts joined in order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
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

// Transcribes `samples` in the pieces of cut_into_pieces, each through
// transcribe_blocking on the blocking pool, at most kPiecesInFlight at once.
// `done`, called once on a task worker, receives the transcripts joined in
// order with one space, or the error of the piece that failed first: no
// further piece starts then, and the answers of those still in flight are
// dropped. A single piece is handed over, not copied.
void transcribe_in_pieces(Runtime& runtime, std::shared_ptr<TranscriptionEngine> engine,
                          std::filesystem::path model_dir, std::vector<float> samples,
                          TranscribeOptions options, std::function<void(Result<std::string>)> done);

}  // namespace velmora
