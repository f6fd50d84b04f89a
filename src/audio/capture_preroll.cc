// The pre-roll: a stream's newest audio while no recording runs, which a
// recording that starts may begin with.
#include <algorithm>

#include "audio/capture_private.h"

namespace velmora::detail {

// Example: 48000 Hz stereo gives a limit of 24000 samples. A new stream, a new format or a gap
// starts afresh, so m_first plus an index is always a stream place.
void PreRoll::keep(std::uint64_t stream, const StreamConfig& format, std::uint64_t first_sample,
                   std::span<const float> buffer) {
  const std::size_t limit = std::size_t{format.sample_rate} * format.channels * kMilliseconds / 1000;
  if (stream != m_stream || format.sample_rate != m_format.sample_rate ||
      format.channels != m_format.channels || first_sample != end()) {
    m_stream = stream;
    m_format = format;
    m_samples.clear();
    m_samples.reserve(limit);  // once a stream: what comes later fits
    m_first = first_sample;
  }
  // While holding, the pre-roll grows past the limit.
  if (m_holding) {
    // A start is being decided: nothing it may take is dropped meanwhile.
    m_samples.insert(m_samples.end(), buffer.begin(), buffer.end());
    return;
  }
  // Only the newest whole frames are kept. Example: limit 24000 and a stereo buffer of 24010 gives
  // skipped 10 and keeps 24000.
  if (buffer.size() >= limit) {
    const std::size_t skipped = round_up(buffer.size() - limit, format.channels);
    m_samples.assign(buffer.begin() + static_cast<std::ptrdiff_t>(skipped), buffer.end());
    m_first = first_sample + skipped;
    return;
  }
  // The oldest whole frames are dropped to make room.
  if (m_samples.size() + buffer.size() > limit) {
    const std::size_t dropped =
        std::min(m_samples.size(), round_up(m_samples.size() + buffer.size() - limit, format.channels));
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(dropped));
    m_first += dropped;
  }
  m_samples.insert(m_samples.end(), buffer.begin(), buffer.end());
}

// Empty for another stream or format, or a place at or past the end. A place before m_first starts
// at m_first.
std::span<const float> PreRoll::from(const StreamPlace& place, const StreamConfig& format) const {
  if (place.stream != m_stream || format.sample_rate != m_format.sample_rate ||
      format.channels != m_format.channels || place.sample >= end())
    return {};
  const std::uint64_t first = std::max(place.sample, m_first);
  return std::span<const float>(m_samples).subspan(static_cast<std::size_t>(first - m_first));
}

void PreRoll::hold() { m_holding = true; }

void PreRoll::clear() {
  m_samples.clear();
  m_stream = 0;
  m_holding = false;
}

// Example: round_up(5, 2) gives 6.
std::size_t PreRoll::round_up(std::size_t count, std::size_t multiple) {
  return (count + multiple - 1) / multiple * multiple;
}

std::uint64_t PreRoll::end() const { return m_first + m_samples.size(); }

}  // namespace velmora::detail
