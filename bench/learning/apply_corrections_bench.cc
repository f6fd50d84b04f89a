// apply_corrections on a 100-word transcript against 200 learned corrections
// with the phonetic pass on: the goal is well under 100 µs per dictation.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "learning/apply_corrections.h"

namespace velmora {
namespace {

// Both the transcript and the corrections draw from these 54 words. The misheard forms are
// therefore built from words the transcript really contains. The static list is built once and
// shared across calls.
const std::vector<std::string>& words() {
  static const std::vector<std::string> list = {
      "the",     "meeting",  "with",   "cathy",   "about", "kubernetes", "deploy", "tomorrow", "morning",
      "please",  "send",     "report", "to",      "jon",   "and",        "review", "sequel",   "query",
      "budget",  "for",      "next",   "quarter", "we",    "should",     "ship",   "feature",  "flags",
      "because", "customer", "asked",  "twice",   "cafe",  "near",       "office", "at",       "noon",
      "python",  "script",   "failed", "again",   "on",    "staging",    "server", "so",       "retry",
      "it",      "later",    "thanks", "team",    "great", "work",       "today",  "ok",       "bye"};
  return list;
}

std::string transcript() {
  // A fixed seed gives the same transcript on every run, so timings compare across runs.
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 100; ++i) {
    // Every twelfth word opens a new sentence. At i = 12, 24, … 96 a ". " goes in instead of a
    // space, which gives 8 inner full stops plus the closing one appended on return.
    if (i) text += (i % 12 == 0) ? ". " : " ";
    text += words()[random() % words().size()];
  }
  return text + ".";
}

std::vector<CorrectionRow> corrections() {
  // This is another seed than the transcript's, so the picks differ but stay the same from run to
  // run.
  std::mt19937 random(11);
  std::vector<CorrectionRow> rows;
  for (int i = 0; i < 200; ++i) {
    CorrectionRow row;
    row.id = i + 1;
    const std::string& word = words()[random() % words().size()];
    // Rows 3, 7, 11 … 199 (50 of the 200) are two-word phrases. The rest are single misheard
    // words.
    if (i % 4 == 3) {
      row.wrong = word + " " + words()[random() % words().size()];
      row.right = "Phrase" + std::to_string(i);
    } else {
      // Misheard forms that mostly miss the exact pass and sound like a word.
      row.wrong = word + (i % 2 ? "e" : "h");
      row.right = "Term" + std::to_string(i);
    }
    // Rows 0, 3, 6 … 198 (67 rows) carry a context.
    if (i % 3 == 0) row.context = "about the " + words()[random() % words().size()] + " plan";
    // The count falls by one every two rows, from 200 at row 0 to 101 at row 199.
    row.count = 200 - i / 2;
    row.app_bundle_id = "editor";
    row.source = "manual";
    rows.push_back(std::move(row));
  }
  return rows;
}

void ApplyCorrections100Words200Rows(benchmark::State& state) {
  const std::string text = transcript();
  const std::vector<CorrectionRow> rows = corrections();
  // The text and rows are built outside the loop, so only apply_corrections is timed.
  // DoNotOptimize keeps its result from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(apply_corrections(text, rows, true));
}
BENCHMARK(ApplyCorrections100Words200Rows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
