/*
 * Times each main-loop turn, from the wake that loop_woke marks to the poll that loop_polls marks,
 * and hands a one-line report to the report callback when a turn runs past the limit. Scopes that
 * close during a turn add their time to a piece of their own name. Only time at the turn's base
 * depth adds to the named total, so the report can split the turn into named work and the rest.
 * Each poll clears the pieces, so nothing carries into the next turn.
 */
#include "shell/stall_watch.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora {

namespace {

long long whole_ms(StallWatch::Clock::duration spent) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
}

}  // namespace

StallWatch::StallWatch(Options options) : m_options(std::move(options)) {}

void StallWatch::loop_woke() {
  m_in_turn = true;
  m_woke = m_options.now();
  ++m_turn;
  // Scopes still open now are running the nested loop that woke, so a scope opened at this depth
  // counts as outermost in this turn.
  m_base_depth = m_depth;
}

void StallWatch::loop_polls() {
  // A poll with no turn open, such as one before any wake, has nothing to measure.
  if (!m_in_turn) return;
  m_in_turn = false;
  const Clock::duration turn = m_options.now() - m_woke;
  if (turn > m_options.limit) {
    ++m_stalls;
    if (m_options.report) m_options.report(describe(turn));
  }
  m_pieces.clear();
  m_named_outermost = {};
}

StallWatch::Scope::Scope(StallWatch& watch, std::string name)
    : m_watch(watch),
      m_name(std::move(name)),
      m_start(watch.m_options.now()),
      m_turn(watch.m_turn),
      m_outermost(watch.m_depth == watch.m_base_depth) {
  ++watch.m_depth;
}

StallWatch::Scope::~Scope() {
  --m_watch.m_depth;
  // A scope that ends between a poll and the next wake belongs to no turn and is not counted.
  if (!m_watch.m_in_turn) return;
  // A piece that ran a loop of its own (a modal dialog) counts in the turn
  // that ends it only from that turn's start: the loop polled meanwhile.
  const bool same_turn = m_turn == m_watch.m_turn;
  const Clock::time_point from = same_turn ? m_start : m_watch.m_woke;
  m_watch.add_piece(m_name, m_watch.m_options.now() - from, !same_turn || m_outermost);
}

void StallWatch::add_piece(const std::string& name, Clock::duration spent, bool outermost) {
  // Only outermost time goes into the total, so a nested scope is not subtracted twice from the
  // unnamed rest.
  if (outermost) m_named_outermost += spent;
  const auto known =
      std::find_if(m_pieces.begin(), m_pieces.end(), [&](const Piece& p) { return p.name == name; });
  Piece& piece = known != m_pieces.end() ? *known : m_pieces.emplace_back(Piece{name});
  piece.spent += spent;
  ++piece.times;
}

std::string StallWatch::describe(Clock::duration turn) const {
  std::vector<const Piece*> longest;
  for (const Piece& piece : m_pieces) longest.push_back(&piece);
  // The sort is stable, so pieces of equal time keep the order in which they first closed.
  std::stable_sort(longest.begin(), longest.end(),
                   [](const Piece* a, const Piece* b) { return a->spent > b->spent; });
  if (longest.size() > kNamedInReport) longest.resize(kNamedInReport);

  std::string text = fmt::format("the main loop stalled for {} ms:", whole_ms(turn));
  const char* separator = " ";
  for (const Piece* piece : longest) {
    text += fmt::format("{}{} {} ms", separator, piece->name, whole_ms(piece->spent));
    if (piece->times > 1) text += fmt::format(" ({} times)", piece->times);
    separator = ", ";
  }
  const Clock::duration unnamed = turn - m_named_outermost;
  // For example, a 120 ms turn with 100 ms named leaves 20 ms; that is more than 12 ms, so it is
  // listed. With no pieces at all, the whole turn is listed.
  if (longest.empty() || unnamed > turn / 10)
    text += fmt::format("{}the toolkit's and the web engine's own work {} ms", separator, whole_ms(unnamed));
  return text;
}

}  // namespace velmora
