// A recording's samples in blocks of a fixed size: appending never moves what
// is stored, so the audio callback that appends never copies the recording
// (a vector would copy hundreds of megabytes at once as a long one grows).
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

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  void clear() {
    m_chunks.clear();
    m_size = 0;
  }
  void append(std::span<const float> samples);
  // A copy of the samples from `start` to the end.
  std::vector<float> copy_from(std::size_t start) const;
  // Everything, in one vector; the store is left empty.
  std::vector<float> take_all();

 private:
  std::vector<std::unique_ptr<float[]>> m_chunks;
  std::size_t m_size = 0;
};

}  // namespace velmora
