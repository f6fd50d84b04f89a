// Notices a turn of the main loop that keeps it from its poll for longer than
// a limit (keys, clicks and the web process's answers wait meanwhile) and
// reports it in one line: how long, and what of ours ran in it. The loop's
// backend tells it when the loop wakes from its poll and when it is about to
// poll again; the work worth naming marks itself with a Scope. Main thread
// only, without a thread or lock of its own: a turn costs two clock reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Longer than this and a user sees it: a key that takes a frame and a half
  // (and the answers of the web process it waits for) stands in a queue.
  static constexpr std::chrono::milliseconds kDefaultLimit{50};
  // The named pieces a report lists at most, the longest first.
  static constexpr std::size_t kNamedInReport = 4;

  struct Options {
    std::chrono::milliseconds limit = kDefaultLimit;
    // Gets each report's text (without the log tag).
    std::function<void(const std::string&)> report;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  explicit StallWatch(Options options);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The loop is back from its poll: a turn starts.
  void loop_woke();
  // The loop is about to poll: the turn has ended; reported if it was long.
  void loop_polls();

  // One named piece of work, from its making to its end; a nested piece
  // counts inside the one around it.
  class Scope {
   public:
    Scope(StallWatch& watch, std::string name);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StallWatch& m_watch;
    std::string m_name;
    Clock::time_point m_start;
    std::uint64_t m_turn;
    bool m_outermost;
  };
  Scope scope(std::string name) { return Scope(*this, std::move(name)); }

  // The reports made so far (for the tests and a bench).
  std::uint64_t stalls() const { return m_stalls; }

 private:
  struct Piece {
    std::string name;
    Clock::duration spent{};
    int times = 0;
  };
  void add_piece(const std::string& name, Clock::duration spent, bool outermost);
  std::string describe(Clock::duration turn) const;

  const Options m_options;
  bool m_in_turn = false;
  Clock::time_point m_woke;
  std::uint64_t m_turn = 0;
  int m_depth = 0;       // the pieces running now
  int m_base_depth = 0;  // those that were running when the turn started (a loop of their own runs it)
  Clock::duration m_named_outermost{};
  std::vector<Piece> m_pieces;  // this turn's, by name
  std::uint64_t m_stalls = 0;
};

}  // namespace velmora
