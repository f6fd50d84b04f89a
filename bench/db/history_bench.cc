// Similarity, the history search and the usage statistics.
// Goals: each usage query over 100,000 dictations < 50 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "base/log.h"
#include "base/similarity.h"
#include "base/time.h"
#include "db/stats.h"
#include "db/transcriptions.h"

namespace velmora {
namespace {

std::string sentence_text(std::size_t length, unsigned seed) {
  static const char* words[] = {"the", "meeting", "moved", "to",     "Thursday", "please", "send", "notes",
                                "and", "review",  "draft", "before", "lunch",    "we",     "ship", "release"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < length) {
    if (!text.empty()) text += ' ';
    text += words[random() % 16];
  }
  text.resize(length);
  return text;
}

// A copy with about one character in `every` changed.
std::string edited(std::string text, std::size_t every) {
  for (std::size_t i = every / 2; i < text.size(); i += every) text[i] = text[i] == 'x' ? 'y' : 'x';
  return text;
}

void BM_SimilarityEdited(benchmark::State& state) {
  const auto a = sentence_text(static_cast<std::size_t>(state.range(0)), 1);
  const auto b = edited(a, 20);
  for (auto _ : state) benchmark::DoNotOptimize(similarity_ratio(a, b));
}
BENCHMARK(BM_SimilarityEdited)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SimilarityUnrelated(benchmark::State& state) {
  const auto a = sentence_text(static_cast<std::size_t>(state.range(0)), 1);
  const auto b = sentence_text(static_cast<std::size_t>(state.range(0)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(similarity_ratio(a, b));
}
BENCHMARK(BM_SimilarityUnrelated)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);

class History {
 public:
  explicit History(int rows) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
    ScopedLogCapture quiet([](LogStream, std::string_view) {});
    auto opened = open_db((m_dir / "velmora.sqlite").string());
    if (!opened) std::abort();
    db = *opened;
    const auto now = unix_now_seconds();
    auto filled = db->with_connection([&](sql::Connection& connection) -> Result<void> {
      VELMORA_TRY(connection.execute("BEGIN"));
      for (int i = 0; i < rows; ++i) {
        const std::string text =
            sentence_text(60 + static_cast<std::size_t>(i % 140), static_cast<unsigned>(i));
        VELMORA_TRY(connection.execute(
            "INSERT INTO transcriptions (created_at, raw_text, cleaned_text, final_text, app_bundle_id, "
            "app_title, "
            "model, duration_ms, latency_ms, source) VALUES (?1, ?2, ?2, ?3, ?4, ?5, 'm', 3000, 400, "
            "'local')",
            now - (rows - i) * 60, text, i % 10 == 0 ? std::optional<std::string>(text + ".") : std::nullopt,
            "app" + std::to_string(i % 100),
            i % 3 == 0 ? std::optional<std::string>("Window") : std::nullopt));
      }
      VELMORA_TRY(connection.execute("COMMIT"));
      // A file that was closed and reopened holds its rows in the main file.
      return connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    if (!filled) std::abort();
  }
  ~History() {
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  std::shared_ptr<LearningDb> db;

 private:
  std::filesystem::path m_dir;
};

void BM_FindMatchingTranscription(benchmark::State& state) {
  static History history(50);
  const std::string wanted = edited(sentence_text(120, 40), 15);  // close to row 40's text
  for (auto _ : state) {
    auto found = find_matching_transcription(*history.db, wanted, std::nullopt, 0, 50, 0.6);
    if (!found) state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindMatchingTranscription)->Unit(benchmark::kMicrosecond);

History& large_history() {
  static History history(100000);
  return history;
}

void BM_UsageTotals(benchmark::State& state) {
  auto& db = *large_history().db;
  for (auto _ : state) benchmark::DoNotOptimize(usage_totals(db, 0));
}
BENCHMARK(BM_UsageTotals)->Unit(benchmark::kMillisecond);

void BM_UsageByApp(benchmark::State& state) {
  auto& db = *large_history().db;
  for (auto _ : state) benchmark::DoNotOptimize(usage_by_app(db, 0, 10));
}
BENCHMARK(BM_UsageByApp)->Unit(benchmark::kMillisecond);

void BM_UsageByDay(benchmark::State& state) {
  auto& db = *large_history().db;
  for (auto _ : state) benchmark::DoNotOptimize(usage_by_day(db, 90));
}
BENCHMARK(BM_UsageByDay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
