// Similarity, the history search and the usage statistics.
// Goals: each usage query over 100,000 dictations < 10 ms. The "/recount"
// runs time the same queries on a file without the kept counts and their
// indexes, as files were before the counts were kept.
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

// A file as it was before the usage counts were kept.
constexpr std::string_view kDropKeptCounts =
    "DROP TRIGGER transcriptions_usage_insert; DROP TRIGGER transcriptions_usage_delete;"
    "DROP TRIGGER transcriptions_usage_update; DROP TABLE usage_hours; DROP TABLE usage_app_days;"
    "DROP INDEX transcriptions_created_idx; DROP INDEX transcriptions_app_idx;"
    "DROP INDEX transcriptions_app_title_idx;";

class History {
 public:
  enum class Counts { Kept, Recounted };
  explicit History(int rows, Counts counts = Counts::Kept) {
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
      if (counts == Counts::Recounted) VELMORA_TRY(connection.execute_batch(kDropKeptCounts));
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

// Arg 0: the kept counts; arg 1: recounted from the rows.
History& large_history(std::int64_t recounted) {
  static History kept(100000);
  static History recount(100000, History::Counts::Recounted);
  return recounted ? recount : kept;
}

void BM_UsageTotals(benchmark::State& state) {
  auto& db = *large_history(state.range(0)).db;
  for (auto _ : state) benchmark::DoNotOptimize(usage_totals(db, 0));
}
BENCHMARK(BM_UsageTotals)->ArgName("recount")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A window that starts inside an hour and a day, so that the rows of one
// partial day are recounted too.
void BM_UsageTotalsLastWeek(benchmark::State& state) {
  auto& db = *large_history(state.range(0)).db;
  const auto since = unix_now_seconds() - 7 * 86400;
  for (auto _ : state) benchmark::DoNotOptimize(usage_totals(db, since));
}
BENCHMARK(BM_UsageTotalsLastWeek)->ArgName("recount")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UsageByApp(benchmark::State& state) {
  auto& db = *large_history(state.range(0)).db;
  for (auto _ : state) benchmark::DoNotOptimize(usage_by_app(db, 0, 10));
}
BENCHMARK(BM_UsageByApp)->ArgName("recount")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UsageByAppLastWeek(benchmark::State& state) {
  auto& db = *large_history(state.range(0)).db;
  const auto since = unix_now_seconds() - 7 * 86400;
  for (auto _ : state) benchmark::DoNotOptimize(usage_by_app(db, since, 5));
}
BENCHMARK(BM_UsageByAppLastWeek)->ArgName("recount")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UsageByDay(benchmark::State& state) {
  auto& db = *large_history(state.range(0)).db;
  for (auto _ : state) benchmark::DoNotOptimize(usage_by_day(db, 90));
}
BENCHMARK(BM_UsageByDay)->ArgName("recount")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The one-time cost, at the first open, of a file from before the counts were
// kept: the indexes, the counts of 100,000 rows and the triggers.
void BM_KeepUsageCountsOfAnExistingFile(benchmark::State& state) {
  auto& db = *large_history(0).db;
  for (auto _ : state) {
    auto built = db.with_connection([](sql::Connection& connection) -> Result<void> {
      VELMORA_TRY(connection.execute_batch(kDropKeptCounts));
      return keep_usage_counts(connection);
    });
    if (!built) state.SkipWithError(built.error().c_str());
  }
}
BENCHMARK(BM_KeepUsageCountsOfAnExistingFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// What storing one dictation costs with the counts kept: the insert and its
// triggers, committed.
void BM_InsertTranscription(benchmark::State& state) {
  auto& db = *large_history(state.range(0)).db;
  const auto now = unix_now_seconds();
  for (auto _ : state) {
    auto id = insert_transcription(db, {.raw_text = "raw words here",
                                        .cleaned_text = "raw words here",
                                        .model = "m",
                                        .source = "local",
                                        .created_at = now,
                                        .app_bundle_id = "app7",
                                        .duration_ms = 3000,
                                        .latency_ms = 400});
    if (!id) state.SkipWithError(id.error().c_str());
  }
}
BENCHMARK(BM_InsertTranscription)->ArgName("recount")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
