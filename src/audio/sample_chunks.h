// A recording's samples in blocks of a fixed size: appending never moves what
// is stored, so the audio callback that appends never copies the recording
// (a vector would copy it all at once as a long one grows), a stop hands the
// blocks on as they are, and a reader on another thread can be handed the
// blocks stored so far without a copy.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace velmora {

// Samples stored in a SampleChunks, read-only, sharing its blocks: it stays
// valid and unchanged while the store goes on appending (appends write only
// past the view's end) or is cleared. Copies share the blocks too.
class SampleView {
 public:
  static constexpr std::size_t kChunkSamples = 1 << 16;

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  float operator[](std::size_t at) const { return m_chunks[at / kChunkSamples][at % kChunkSamples]; }
  // A copy of the samples from `start` to the end.
  std::vector<float> copy_from(std::size_t start) const;
  // The `count` samples from `start` on (within size()): the stored ones
  // themselves when they lie in one block, else a copy of them in `scratch`.
  std::span<const float> range(std::size_t start, std::size_t count, std::vector<float>& scratch) const;

  friend bool operator==(const SampleView& view, std::span<const float> samples);

 private:
  friend class SampleChunks;

  std::vector<std::shared_ptr<float[]>> m_chunks;
  std::size_t m_size = 0;
};

// Not thread-safe: the capture guards it with its sample lock. Views taken
// from it may be read on any thread.
class SampleChunks {
 public:
  static constexpr std::size_t kChunkSamples = SampleView::kChunkSamples;

  SampleChunks() = default;
  // A moved-from store is empty.
  SampleChunks(SampleChunks&& other) noexcept;
  SampleChunks& operator=(SampleChunks&& other) noexcept;

  std::size_t size() const { return m_stored.size(); }
  bool empty() const { return m_stored.empty(); }
  void clear() { m_stored = SampleView{}; }
  // Allocates only when a block fills up.
  void append(std::span<const float> samples);
  float operator[](std::size_t at) const { return m_stored[at]; }
  std::vector<float> copy_from(std::size_t start) const { return m_stored.copy_from(start); }
  std::span<const float> range(std::size_t start, std::size_t count, std::vector<float>& scratch) const {
    return m_stored.range(start, count, scratch);
  }
  // What is stored now; copies no sample.
  const SampleView& view() const { return m_stored; }
  // Everything, in one vector; the store is left empty.
  std::vector<float> take_all();

  friend bool operator==(const SampleChunks& chunks, std::span<const float> samples) {
    return chunks.m_stored == samples;
  }

 private:
  SampleView m_stored;
};

}  // namespace velmora
