/*
 * Keeps samples in fixed blocks of kChunkSamples floats held by shared pointers. SampleChunks
 * appends into its own SampleView, while a copied view keeps the pointer list and size it had, so
 * later appends never reach it. Sample i lives in block i / kChunkSamples at offset i %
 * kChunkSamples.
 */
#include "audio/sample_chunks.h"

#include <algorithm>
#include <utility>

namespace velmora {

std::span<const float> SampleView::range(std::size_t start, std::size_t count,
                                         std::vector<float>& scratch) const {
  const std::size_t offset = start % kChunkSamples;
  if (offset + count <= kChunkSamples) {
    // An empty range returns before indexing: with start 65536 on a 65536-sample store, block
    // index 1 may not exist yet.
    if (count == 0) return {};
    return {m_chunks[start / kChunkSamples].get() + offset, count};
  }
  // Spanning case, for example start 65530 and count 10: the loop copies 6 samples from block 0,
  // then 4 from block 1.
  scratch.resize(count);
  for (std::size_t done = 0; done < count;) {
    const std::size_t at = start + done;
    const std::size_t length = std::min(kChunkSamples - at % kChunkSamples, count - done);
    std::copy_n(m_chunks[at / kChunkSamples].get() + at % kChunkSamples, length, scratch.data() + done);
    done += length;
  }
  return scratch;
}

bool operator==(const SampleView& view, std::span<const float> samples) {
  if (view.size() != samples.size()) return false;
  // The sizes already match, so stepping by whole blocks from 0 compares each stored block with
  // its slice of samples.
  for (std::size_t at = 0; at < samples.size(); at += SampleView::kChunkSamples) {
    const std::size_t length = std::min(SampleView::kChunkSamples, samples.size() - at);
    const float* block = view.m_chunks[at / SampleView::kChunkSamples].get();
    if (!std::equal(block, block + length, samples.begin() + static_cast<std::ptrdiff_t>(at))) return false;
  }
  return true;
}

std::vector<float> SampleView::copy_from(std::size_t start) const {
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

void SampleChunks::append(std::span<const float> samples) {
  auto& chunks = m_stored.m_chunks;
  auto& size = m_stored.m_size;
  while (!samples.empty()) {
    const std::size_t used = size % kChunkSamples;
    // Blocks are made uninitialised; only positions below size are ever read.
    if (used == 0 && size / kChunkSamples == chunks.size())
      chunks.push_back(std::make_shared_for_overwrite<float[]>(kChunkSamples));
    const std::size_t taken = std::min(samples.size(), kChunkSamples - used);
    std::copy_n(samples.begin(), taken, chunks[size / kChunkSamples].get() + used);
    size += taken;
    samples = samples.subspan(taken);
  }
}

// Exchanging with an empty view leaves the source empty while its blocks move over.
SampleChunks::SampleChunks(SampleChunks&& other) noexcept : m_stored(std::exchange(other.m_stored, {})) {}

SampleChunks& SampleChunks::operator=(SampleChunks&& other) noexcept {
  if (this != &other) m_stored = std::exchange(other.m_stored, {});
  return *this;
}

std::vector<float> SampleChunks::take_all() {
  std::vector<float> out = copy_from(0);
  clear();
  return out;
}

}  // namespace velmora
