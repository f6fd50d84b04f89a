// Learned vocabulary terms for the transcription prompt, and their tombstones:
// a forgotten term is never learned again, in any application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/learning_db.h"

namespace velmora {

struct VocabularyRow {
  std::int64_t id = 0;
  std::string term;
  double weight = 0;
  std::string source;
  std::optional<std::string> app_bundle_id;  // absent for a global term
  std::int64_t created_at = 0;

  bool operator==(const VocabularyRow&) const = default;
};

// Stores a new term, or raises a stored one's weight and gives a global term
// the application. A tombstoned term is skipped without error.
Result<void> upsert_vocabulary_term(LearningDb& db, const std::string& term, double weight,
                                    const std::string& source,
                                    const std::optional<std::string>& app_bundle_id, std::int64_t now);

// Highest weight first, then by term in byte order. A negative limit means no
// limit.
Result<std::vector<VocabularyRow>> vocabulary_for_app(LearningDb& db, const std::string& app_bundle_id,
                                                      std::int64_t limit);
Result<std::vector<VocabularyRow>> global_vocabulary(LearningDb& db, std::int64_t limit);
Result<std::vector<VocabularyRow>> top_vocabulary(LearningDb& db, std::int64_t limit);

// Forgets the term, leaving a tombstone. A missing id is no error.
Result<void> delete_vocabulary_term(LearningDb& db, std::int64_t id, std::int64_t now);

OrderedJson page_json(const VocabularyRow& row);

}  // namespace velmora
