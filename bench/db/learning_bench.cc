// Learned-data operations over a file with 100,000 corrections spread over
// 100 applications and 20,000 vocabulary terms, a hundredth of them global.
// Goal: corrections_for_app for one application (limit 200) <= 200 us.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/log.h"
#include "db/corrections.h"
#include "db/vocab.h"

namespace velmora {
namespace {

// Holds a throwaway database file in a fresh temporary directory, filled once and deleted along
// with that directory.
class LearnedData {
 public:
  // Any failure to make the directory, open the file or fill it aborts the run, so no benchmark
  // times an empty or half-filled file.
  LearnedData() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
    // Log output is swallowed only while this constructor runs.
    ScopedLogCapture quiet([](LogStream, std::string_view) {});
    auto opened = open_db((m_dir / "velmora.sqlite").string());
    if (!opened) std::abort();
    db = *opened;
    // All rows go in one transaction, and the single transcription is the one the corrections name
    // as 1. With i % 100, app0 to app99 get 1,000 corrections each, so "app42" fills both the 10
    // and the 200 limit; counts run 1 to 7. For vocabulary, where i % 101 is 100 (i = 100, 201,
    // ..., 19998) the application is NULL, giving 198 global terms, and weights step by 0.25 from
    // 0 to 3.
    auto filled = db->with_connection([](sql::Connection& connection) {
      return connection.execute_batch(R"sql(
        BEGIN;
        INSERT INTO transcriptions (created_at, raw_text, cleaned_text, model, duration_ms, latency_ms, source)
          VALUES (1, 'r', 'c', 'm', 0, 0, 'local');
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
        INSERT INTO corrections (transcription_id, wrong, right, context, app_bundle_id, count, last_seen_at, source)
          SELECT 1, 'wrong' || i, 'right' || i, 'some context words', 'app' || (i % 100), 1 + i % 7, i, 'manual'
          FROM n;
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
        INSERT INTO vocabulary (term, weight, source, app_bundle_id, created_at)
          SELECT 'term' || i, (i % 13) * 0.25, 'correction', CASE WHEN i % 101 = 100 THEN NULL ELSE 'app' || (i % 101) END, i
          FROM n;
        COMMIT;)sql");
    });
    if (!filled) std::abort();
  }
  // This object's handle on the database is dropped before the directory is deleted, and a failed
  // removal is ignored rather than thrown.
  ~LearnedData() {
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  std::shared_ptr<LearningDb> db;

 private:
  std::filesystem::path m_dir;
};

// Built on first use and shared by every benchmark here, so rows the write benchmarks add stay for
// those that run later.
LearnedData& data() {
  static LearnedData instance;
  return instance;
}

// The argument is the row limit, and an error or empty result marks the run as failed.
void BM_CorrectionsForApp(benchmark::State& state) {
  auto& db = *data().db;
  for (auto _ : state) {
    auto rows = corrections_for_app(db, "app42", state.range(0));
    if (!rows || rows->empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_CorrectionsForApp)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_TopCorrections(benchmark::State& state) {
  auto& db = *data().db;
  for (auto _ : state) {
    auto rows = top_corrections(db, 20);
    if (!rows || rows->empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_TopCorrections)->Unit(benchmark::kMicrosecond);

// The prompt's terms as a dictation reads them, and the learning page's list.
void BM_VocabularyForApp(benchmark::State& state) {
  auto& db = *data().db;
  for (auto _ : state) {
    auto rows = vocabulary_for_app(db, "app42", 20);
    if (!rows || rows->empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_VocabularyForApp)->Unit(benchmark::kMicrosecond);

void BM_GlobalVocabulary(benchmark::State& state) {
  auto& db = *data().db;
  for (auto _ : state) {
    auto rows = global_vocabulary(db, 10);
    if (!rows || rows->empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_GlobalVocabulary)->Unit(benchmark::kMicrosecond);

void BM_TopVocabulary(benchmark::State& state) {
  auto& db = *data().db;
  for (auto _ : state) {
    auto rows = top_vocabulary(db, 30);
    if (!rows || rows->empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_TopVocabulary)->Unit(benchmark::kMicrosecond);

// The counter makes every wrong text new ("new0", "new1", ...), so no iteration meets a key an
// earlier one wrote.
void BM_RecordCorrectionNewKey(benchmark::State& state) {
  auto& db = *data().db;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto count =
        record_correction(db, 1, "new" + std::to_string(i++), "fixed", std::nullopt, "app7", 5, "auto");
    if (!count) state.SkipWithError(count.error().c_str());
  }
}
BENCHMARK(BM_RecordCorrectionNewKey)->Unit(benchmark::kMicrosecond);

// This pair for app42 is one the fill made (4242 % 100 = 42), so every call meets an existing row.
void BM_RecordCorrectionRepeat(benchmark::State& state) {
  auto& db = *data().db;
  for (auto _ : state) {
    auto count = record_correction(db, 1, "wrong4242", "right4242", std::nullopt, "app42", 5, "manual");
    if (!count) state.SkipWithError(count.error().c_str());
  }
}
BENCHMARK(BM_RecordCorrectionRepeat)->Unit(benchmark::kMicrosecond);

// Terms cycle through Term0 to Term999, so from the 1001st iteration on, each call repeats a term
// written before.
void BM_UpsertVocabularyTerm(benchmark::State& state) {
  auto& db = *data().db;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto done =
        upsert_vocabulary_term(db, "Term" + std::to_string(i++ % 1000), 0.69, "correction", "app3", 5);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_UpsertVocabularyTerm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
