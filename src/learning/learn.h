// Learning from an edit of a pasted dictation: the edited text becomes the
// dictation's final text, and every word-level change of words that were
// there (is_correction) a learned correction, with its right side added to
// the vocabulary when it looks like a term.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/learning_db.h"

namespace velmora {

// `source` is "manual" (the fix-up window) or "auto" (the auto-learn watcher).
// Returns the number of changes recorded with a positive count (a tombstoned
// pair is not counted), or the first database error unchanged; what was
// written before the error stays.
Result<std::uint32_t> learn_from_edit(LearningDb& db, std::int64_t transcription_id, std::string_view pasted,
                                      std::string_view edited,
                                      const std::optional<std::string>& app_bundle_id, std::int64_t now,
                                      const std::string& source);

}  // namespace velmora
