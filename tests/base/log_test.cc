/*
 * Tests that each log helper writes exactly one line, opened by an area tag. Info goes to the Out
 * stream and warn, error and fatal go to Err, all as seen through a ScopedLogCapture sink.
 * kLevelNamed adds the level word after the tag, and kAutoLearnLog swaps the tag for
 * "[autolearn]".
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// As captured, log_fatal's line carries "fatal:" without kLevelNamed, and the call returns so the
// loop goes on.
TEST(Log, EachLineOpensWithItsAreaAndGoesToItsLevelsStream) {
  const struct {
    std::function<void()> write;
    LogStream stream;
    std::string line;
  } cases[] = {
      {[] { log_info("DB migrated to v{}", 6); }, LogStream::Out, "[velmora] DB migrated to v6"},
      {[] { log_warn("Failed to persist audio clip: {}", "full"); }, LogStream::Err,
       "[velmora] Failed to persist audio clip: full"},
      {[] { log_error("Toggle error: {}", "busy"); }, LogStream::Err, "[velmora] Toggle error: busy"},
      {[] { log_warn(kLevelNamed, "recording hit the {}s cap", 600); }, LogStream::Err,
       "[velmora] WARNING: recording hit the 600s cap"},
      {[] { log_error(kLevelNamed, "{}", "no grab"); }, LogStream::Err, "[velmora] ERROR: no grab"},
      {[] { log_fatal("setup failed: {}", "no tray"); }, LogStream::Err,
       "[velmora] fatal: setup failed: no tray"},
      {[] { log_info(kAutoLearnLog, "tick {}: idle tick 1/2", 3); }, LogStream::Out,
       "[autolearn] tick 3: idle tick 1/2"},
      {[] { log_warn(kAutoLearnLog, "no paste_ctx — skipping watcher"); }, LogStream::Err,
       "[autolearn] no paste_ctx — skipping watcher"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<LogStream, std::string>> lines;
    {
      const ScopedLogCapture capture(
          [&](LogStream stream, std::string_view line) { lines.emplace_back(stream, line); });
      c.write();
    }
    // The size is asserted first so that lines[0] is never read from an empty vector.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], std::pair(c.stream, c.line));
  }
}

}  // namespace
}  // namespace velmora
