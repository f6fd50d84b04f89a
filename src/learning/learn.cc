#include "learning/learn.h"

#include <cmath>

#include "db/corrections.h"
#include "db/transcriptions.h"
#include "db/vocab.h"
#include "learning/diff.h"

namespace velmora {

Result<std::uint32_t> learn_from_edit(LearningDb& db, std::int64_t transcription_id, std::string_view pasted,
                                      std::string_view edited,
                                      const std::optional<std::string>& app_bundle_id, std::int64_t now,
                                      const std::string& source) {
  // The edit is the dictation's final text even when it teaches nothing.
  VELMORA_TRY(set_final_text(db, transcription_id, edited));

  std::uint32_t learned = 0;
  for (const DiffPair& pair : diff_pairs(pasted, edited, kDiffContextWindow)) {
    if (!is_correction(pair)) continue;
    VELMORA_ASSIGN_OR_RETURN(auto count, record_correction(db, transcription_id, pair.wrong, pair.right,
                                                           pair.context, app_bundle_id, now, source));
    if (count <= 0) continue;  // a tombstone blocks the pair
    ++learned;
    if (is_vocabulary_candidate(pair)) {
      // The more often a correction is learned, the more the term weighs.
      const double weight = std::log(static_cast<double>(count + 1));
      VELMORA_TRY(upsert_vocabulary_term(db, pair.right, weight, "correction", app_bundle_id, now));
    }
  }
  return learned;
}

}  // namespace velmora
