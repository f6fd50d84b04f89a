// Learned corrections (a wrong text, the right text, its context and
// application, and how often it was learned) and their tombstones: a forgotten
// pair is never learned again for its application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/learning_db.h"

namespace velmora {

struct CorrectionRow {
  std::int64_t id = 0;
  std::string wrong;
  std::string right;
  std::optional<std::string> context;
  std::optional<std::string> app_bundle_id;
  std::int64_t count = 0;
  std::int64_t last_seen_at = 0;
  std::string source;

  bool operator==(const CorrectionRow&) const = default;
};

// Learns the pair (wrong, right) for the application (absent and the empty
// text are the same application). Returns 0 when a tombstone blocks the pair,
// else its count after this call (1 for a new row).
Result<std::int64_t> record_correction(LearningDb& db, std::int64_t transcription_id,
                                       const std::string& wrong, const std::string& right,
                                       const std::optional<std::string>& context,
                                       const std::optional<std::string>& app_bundle_id, std::int64_t now,
                                       const std::string& source);

// Corrections stored for exactly this application, most often and then most
// recently learned first. A negative limit means no limit.
Result<std::vector<CorrectionRow>> corrections_for_app(LearningDb& db, const std::string& app_bundle_id,
                                                       std::int64_t limit);
Result<std::vector<CorrectionRow>> top_corrections(LearningDb& db, std::int64_t limit);

// Forgets the row, leaving a tombstone for its pair. A missing id is no error.
Result<void> delete_correction(LearningDb& db, std::int64_t id, std::int64_t now);

OrderedJson page_json(const CorrectionRow& row);

}  // namespace velmora
