// Myers' O((N+M)·D) difference of two sequences: the greedy forward search
// over diagonals with a backtrace, giving a shortest edit script. One template
// serves characters (char32_t) and word tokens (std::string).
//
// Tie-breaking: the search extends the furthest-reaching path on each
// diagonal, preferring an insertion only when it reaches strictly further than
// a deletion would; within a run of changes between two equal elements, all
// deletions are reported before all insertions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velmora {

enum class DiffOp : std::uint8_t { Equal, Delete, Insert };

struct DiffStep {
  DiffOp op;
  std::size_t old_index;  // Equal, Delete: index into the old sequence
  std::size_t new_index;  // Equal, Insert: index into the new sequence
  bool operator==(const DiffStep&) const = default;
};

namespace myers_detail {

// Walks the diagonals until the end point is reached; `on_round(d, v)` sees the
// furthest x per diagonal before round d changes it (v[k + offset]).
// Returns D, the number of deleted plus inserted elements.
template <typename T, typename Equal, typename OnRound>
std::size_t forward_search(std::span<const T> a, std::span<const T> b, Equal& equal, OnRound&& on_round) {
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t max = n + m;
  const std::ptrdiff_t offset = max + 1;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 3), 0);
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    on_round(d, v, offset);
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x;
      if (k == -d || (k != d && v[k - 1 + offset] < v[k + 1 + offset]))
        x = v[k + 1 + offset];  // down: insert b[y - 1]
      else
        x = v[k - 1 + offset] + 1;  // right: delete a[x - 1]
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && equal(a[x], b[y])) ++x, ++y;
      v[k + offset] = x;
      if (x >= n && y >= m) return static_cast<std::size_t>(d);
    }
  }
  return static_cast<std::size_t>(max);  // not reached
}

}  // namespace myers_detail

// The edit script turning `a` into `b`, in order.
template <typename T, typename Equal = std::equal_to<>>
std::vector<DiffStep> myers_diff(std::span<const T> a, std::span<const T> b, Equal equal = {}) {
  // The state before each round, kept for the backtrace: rows of 2d + 1
  // diagonals, so memory grows with D².
  std::vector<std::vector<std::ptrdiff_t>> rounds;
  const std::size_t d_total =
      myers_detail::forward_search(a, b, equal, [&](std::ptrdiff_t d, const auto& v, std::ptrdiff_t offset) {
        rounds.emplace_back(v.begin() + (offset - d - 1), v.begin() + (offset + d + 2));
      });
  auto before_round = [&](std::ptrdiff_t d, std::ptrdiff_t k) {
    // Row d holds diagonals -d - 1 .. d + 1.
    return rounds[static_cast<std::size_t>(d)][static_cast<std::size_t>(k + d + 1)];
  };

  std::vector<DiffStep> reversed;
  auto x = static_cast<std::ptrdiff_t>(a.size());
  auto y = static_cast<std::ptrdiff_t>(b.size());
  for (auto d = static_cast<std::ptrdiff_t>(d_total); d >= 0; --d) {
    const std::ptrdiff_t k = x - y;
    std::ptrdiff_t start_x = 0, start_y = 0;
    bool down = false;
    if (d > 0) {
      down = k == -d || (k != d && before_round(d, k - 1) < before_round(d, k + 1));
      const std::ptrdiff_t prev_k = down ? k + 1 : k - 1;
      const std::ptrdiff_t prev_x = before_round(d, prev_k);
      start_x = down ? prev_x : prev_x + 1;
      start_y = start_x - k;
    }
    while (x > start_x && y > start_y) {
      --x, --y;
      reversed.push_back({DiffOp::Equal, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    }
    if (d == 0) break;
    if (down) {
      --y;
      reversed.push_back({DiffOp::Insert, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    } else {
      --x;
      reversed.push_back({DiffOp::Delete, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    }
  }
  std::vector<DiffStep> steps(reversed.rbegin(), reversed.rend());

  // Deletions before insertions within each run of changes.
  for (auto run = steps.begin(); run != steps.end();) {
    if (run->op == DiffOp::Equal) {
      ++run;
      continue;
    }
    auto end = std::find_if(run, steps.end(), [](const DiffStep& s) { return s.op == DiffOp::Equal; });
    std::stable_partition(run, end, [](const DiffStep& s) { return s.op == DiffOp::Delete; });
    run = end;
  }
  return steps;
}

// Length of a longest common subsequence, as the shortest edit script finds
// it, in memory linear in the lengths.
template <typename T, typename Equal = std::equal_to<>>
std::size_t myers_lcs_length(std::span<const T> a, std::span<const T> b, Equal equal = {}) {
  // A common prefix and suffix belong to every longest common subsequence.
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && equal(a[prefix], b[prefix])) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         equal(a[a.size() - 1 - suffix], b[b.size() - 1 - suffix]))
    ++suffix;
  const auto middle_a = a.subspan(prefix, a.size() - prefix - suffix);
  const auto middle_b = b.subspan(prefix, b.size() - prefix - suffix);
  const std::size_t d =
      myers_detail::forward_search(middle_a, middle_b, equal, [](auto, const auto&, auto) {});
  return prefix + suffix + (middle_a.size() + middle_b.size() - d) / 2;
}

}  // namespace velmora
