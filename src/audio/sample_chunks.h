// A recording's samples in blocks of a fixed size: appending never moves what
// is stored, so the audio callback that appends never copies the recording
// (a vector would copy hundreds of megabytes at once as a long one grows), and
// a stop hands the blocks on as they are.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace velmora {

// Not thread-safe: the capture guards it with its sample lock.
class SampleChunks {
 public:
  static constexpr std::size_t kChunkSamples = 1 << 16;

  SampleChunks() = default;
  // A moved-from store is empty.
  SampleChunks(SampleChunks&& other) noexcept;
  SampleChunks& operator=(SampleChunks&& other) noexcept;

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  void clear() {
    m_chunks.clear();
    m_size = 0;
  }
  void append(std::span<const float> samples);
  float operator[](std::size_t at) const { return m_chunks[at / kChunkSamples][at % kChunkSamples]; }
  // A copy of the samples from `start` to the end.
  std::vector<float> copy_from(std::size_t start) const;
  // The `count` samples from `start` on (within size()): the stored ones
  // themselves when they lie in one block, else a copy of them in `scratch`.
  std::span<const float> range(std::size_t start, std::size_t count, std::vector<float>& scratch) const;
  // Everything, in one vector; the store is left empty.
  std::vector<float> take_all();

  friend bool operator==(const SampleChunks& chunks, std::span<const float> samples);

 private:
  std::vector<std::unique_ptr<float[]>> m_chunks;
  std::size_t m_size = 0;
};

}  // namespace velmora
