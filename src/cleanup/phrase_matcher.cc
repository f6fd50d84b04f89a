#include "cleanup/phrase_matcher.h"

#include <deque>

#include "base/text.h"

namespace velmora {

namespace {

unsigned char fold(unsigned char byte) {
  return static_cast<unsigned char>(ascii_lower(static_cast<char>(byte)));
}

}  // namespace

Result<PhraseMatcher> PhraseMatcher::create(const std::vector<std::string_view>& phrases) {
  if (phrases.empty()) return fail("phrase matcher needs at least one phrase");
  PhraseMatcher m;
  constexpr std::uint32_t none = 0xFFFFFFFF;
  m.m_states.push_back({});
  m.m_delta.assign(256, none);

  // The trie, on folded bytes.
  for (const auto phrase : phrases) {
    if (phrase.empty()) return fail("phrase matcher cannot match an empty phrase");
    std::uint32_t s = 0;
    for (const char c : phrase) {
      const auto b = fold(static_cast<unsigned char>(c));
      auto& slot = m.m_delta[static_cast<std::size_t>(s) * 256 + b];
      if (slot == none) {
        slot = static_cast<std::uint32_t>(m.m_states.size());
        m.m_states.push_back({m.m_states[s].depth + 1, 0});
        m.m_delta.resize(m.m_delta.size() + 256, none);
      }
      s = m.m_delta[static_cast<std::size_t>(s) * 256 + b];
    }
    m.m_states[s].longest_end = m.m_states[s].depth;
  }

  // Breadth-first: resolve missing transitions through the failure link, and let
  // each state inherit the longest phrase that ends at its longest proper suffix.
  std::vector<std::uint32_t> failure(m.m_states.size(), 0);
  std::deque<std::uint32_t> queue;
  for (unsigned b = 0; b < 256; ++b) {
    auto& slot = m.m_delta[b];
    if (slot == none) {
      slot = 0;
    } else {
      failure[slot] = 0;
      queue.push_back(slot);
    }
  }
  while (!queue.empty()) {
    const auto s = queue.front();
    queue.pop_front();
    if (m.m_states[s].longest_end == 0) m.m_states[s].longest_end = m.m_states[failure[s]].longest_end;
    for (unsigned b = 0; b < 256; ++b) {
      auto& slot = m.m_delta[static_cast<std::size_t>(s) * 256 + b];
      const auto via_failure = m.m_delta[static_cast<std::size_t>(failure[s]) * 256 + b];
      if (slot == none) {
        slot = via_failure;
      } else {
        failure[slot] = via_failure;
        queue.push_back(slot);
      }
    }
  }
  return m;
}

bool PhraseMatcher::is_match(std::string_view text) const {
  std::uint32_t s = 0;
  for (const char c : text) {
    s = next(s, fold(static_cast<unsigned char>(c)));
    if (m_states[s].longest_end != 0) return true;
  }
  return false;
}

std::optional<PhraseMatch> PhraseMatcher::find_from(std::string_view text, std::size_t from) const {
  // The current state is the longest suffix of the scanned text that is a prefix
  // of some phrase, so `end - depth` is the earliest start any later match can
  // have. Once that lies past the best start seen, nothing can beat it.
  std::optional<PhraseMatch> best;
  std::uint32_t s = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    s = next(s, fold(static_cast<unsigned char>(text[i])));
    const auto end = i + 1;
    const auto& state = m_states[s];
    if (state.longest_end != 0) {
      const auto start = end - state.longest_end;
      if (!best || start < best->start || (start == best->start && end > best->end))
        best = PhraseMatch{start, end};
    }
    if (best && end - state.depth > best->start) break;
  }
  return best;
}

std::vector<PhraseMatch> PhraseMatcher::find_all(std::string_view text) const {
  std::vector<PhraseMatch> matches;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto match = find_from(text, from);
    if (!match) break;
    matches.push_back(*match);
    from = match->end;
  }
  return matches;
}

}  // namespace velmora
