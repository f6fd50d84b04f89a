#include "audio/sample_chunks.h"

#include <algorithm>

namespace velmora {

void SampleChunks::append(std::span<const float> samples) {
  while (!samples.empty()) {
    const std::size_t used = m_size % kChunkSamples;
    if (used == 0 && m_size / kChunkSamples == m_chunks.size())
      m_chunks.push_back(std::make_unique_for_overwrite<float[]>(kChunkSamples));
    const std::size_t taken = std::min(samples.size(), kChunkSamples - used);
    std::copy_n(samples.begin(), taken, m_chunks[m_size / kChunkSamples].get() + used);
    m_size += taken;
    samples = samples.subspan(taken);
  }
}

std::vector<float> SampleChunks::copy_from(std::size_t start) const {
  std::vector<float> out;
  if (start >= m_size) return out;
  out.reserve(m_size - start);
  for (std::size_t at = start; at < m_size;) {
    const std::size_t offset = at % kChunkSamples;
    const std::size_t length = std::min(kChunkSamples - offset, m_size - at);
    const float* chunk = m_chunks[at / kChunkSamples].get() + offset;
    out.insert(out.end(), chunk, chunk + length);
    at += length;
  }
  return out;
}

std::vector<float> SampleChunks::take_all() {
  std::vector<float> out = copy_from(0);
  clear();
  return out;
}

}  // namespace velmora
