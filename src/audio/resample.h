// Conversion of captured audio to the 16 kHz mono form that transcription,
// kept clips and the silence watcher work on: of a whole recording at once
// (resample_to_16k), or as its buffers arrive (Resampler16k).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/recorded_audio.h"
#include "audio/resample_dot.h"
#include "audio/sample_chunks.h"
#include "base/result.h"

namespace velmora {

// The mean of each frame; an incomplete last frame is averaged over the
// samples it has. `channels` must not be 0.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);
// The same into `mono`, which has room for one sample per frame.
void downmix_into(std::span<const float> interleaved, std::uint16_t channels, float* mono);

struct SincParams {
  std::size_t sinc_len = 128;      // taps, in input samples; even
  double cutoff = 0.95;            // of the lower rate's Nyquist frequency
  std::size_t oversampling = 256;  // table points between two taps
};

// A windowed-sinc converter for one mono signal at a fixed ratio, fed in chunks
// of a fixed size. The kernel is sinc × squared Blackman–Harris window, tabled
// at `oversampling` points per tap and linearly interpolated between them.
// Output sample k sits at input position k × in_rate / out_rate, delayed by
// sinc_len / 2 input samples (the delay is not compensated). Positions are kept
// as exact integers, so long inputs do not drift. A copy shares the kernels,
// which never change, and goes on from the same place on its own.
class SincResampler {
 public:
  static Result<SincResampler> create(std::uint32_t in_rate, std::uint32_t out_rate, double max_ratio_change,
                                      const SincParams& params, std::size_t chunk_frames);

  // Appends to `out` every sample that the input so far makes available and
  // returns how many. `chunk` must hold exactly `chunk_frames` samples.
  Result<std::size_t> process_chunk(std::span<const float> chunk, std::vector<float>& out);
  // A last chunk of fewer samples, padded with silence to a full one.
  Result<std::size_t> process_partial(std::span<const float> chunk, std::vector<float>& out);

  std::size_t chunk_frames() const { return m_chunk_frames; }

 private:
  SincResampler() = default;
  void convert_buffered(std::vector<float>& out, std::size_t& produced);
  // The kernel of a phase, from the table, in the scratch kernel.
  const float* interpolated_kernel(std::uint64_t phase);

  std::size_t m_taps = 0;
  std::size_t m_chunk_frames = 0;
  std::size_t m_chunk_outputs = 0;  // the most outputs one chunk makes
  std::size_t m_oversampling = 0;
  // Position of the next output: m_whole + m_phase / m_phases input samples.
  std::uint64_t m_phases = 0;
  std::uint64_t m_step_whole = 0;
  std::uint64_t m_step_phase = 0;
  std::uint64_t m_whole = 0;
  std::uint64_t m_phase = 0;
  // One interpolated kernel per phase when the phases are few; otherwise the
  // oversampled kernel, (oversampling + 1) rows of m_taps points, interpolated
  // for each output into the scratch kernel.
  std::shared_ptr<const KernelStorage> m_phase_kernels;
  std::shared_ptr<const std::vector<double>> m_table;
  std::vector<float> m_scratch_kernel;
  // Input history (m_taps samples) followed by the current chunk.
  std::vector<float> m_buffer;
  std::uint64_t m_consumed = 0;    // input samples before the current chunk
  DotBatch m_dot_batch = nullptr;  // the fastest this processor runs
};

// Down-mixes to mono and converts to 16000 Hz in chunks of 1024 frames.
// Consumes the audio's samples.
Result<std::vector<float>> resample_to_16k(CapturedAudio audio);
// A recording was converted as it was made: its samples, in one vector.
Result<std::vector<float>> resample_to_16k(RecordedAudio audio);

// resample_to_16k of audio that arrives a buffer at a time, as a recording
// is made. Each chunk of 1024 frames is converted once, as soon as it is
// whole, and its output is final; the frames after the last whole chunk (and
// a frame whose channels have not all come) wait for more. The output so far
// followed by rest() is, sample for sample, what resample_to_16k gives for all
// the audio so far. Not thread-safe; a copy goes on on its own.
class Resampler16k {
 public:
  // Fails for a rate or channel count of 0.
  static Result<Resampler16k> create(std::uint32_t rate, std::uint16_t channels);

  // Converts what `interleaved` completes and appends it to `out`. Allocates
  // only the blocks of `out`: fit to run on the sound system's thread.
  void push(std::span<const float> interleaved, SampleChunks& out);
  // What the waiting frames give when the audio ends here.
  Result<std::vector<float>> rest() const;
  // Appends rest() to `out`, for a recording that has ended.
  Result<void> finish(SampleChunks& out);

 private:
  Resampler16k() = default;
  // Hands the waiting frames, a whole chunk of them, to the converter.
  void convert_pending(SampleChunks& out);

  std::uint32_t m_rate = 0;
  std::uint16_t m_channels = 1;
  std::optional<SincResampler> m_converter;  // none at 16 kHz: down-mixed only
  std::vector<float> m_incomplete;           // the samples of a frame not yet whole
  std::vector<float> m_pending;              // mono frames after the last whole chunk
  std::size_t m_pending_frames = 0;
  std::vector<float> m_output;  // one chunk's output, on its way to `out`
};

}  // namespace velmora
