/*
 * Keeps the newest kKept texts, numbered from 1 upward, in one deque under one mutex.
 */
#include "main/unfetched_pastes.h"

namespace velmora {

std::uint64_t UnfetchedPastes::keep(std::string text) {
  MutexLock lock(m_mutex);
  m_kept.emplace_back(++m_last, std::move(text));
  // The sixth keep gets number 6 and drops number 1, after which text_of(1) gives none.
  if (m_kept.size() > kKept) m_kept.pop_front();
  return m_last;
}

std::optional<std::string> UnfetchedPastes::text_of(std::uint64_t paste) const {
  MutexLock lock(m_mutex);
  for (const auto& [number, text] : m_kept)
    if (number == paste) return text;
  return std::nullopt;
}

}  // namespace velmora
