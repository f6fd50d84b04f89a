/*
 * Reads up to kCorrectionsPerDictation learned corrections for the focused application and applies
 * them; an enabled profile may turn replacements off or pick phonetic matching.
 */
#include "learning/corrections_step.h"

#include "db/corrections.h"
#include "learning/apply_corrections.h"

namespace velmora {

std::string apply_learned_corrections(LearningDb& db, const std::optional<AppContext>& app,
                                      const std::optional<AppProfileRow>& profile, std::string text) {
  const AppProfileRow* enabled = profile && profile->enabled ? &*profile : nullptr;
  if (enabled && !enabled->auto_apply_replacements) return text;
  if (text.empty() || !app) return text;
  auto rows = corrections_for_app(db, app->app_id, kCorrectionsPerDictation);
  // A dictation is worth more than its corrections: go on without them.
  if (!rows) return text;
  // Without an enabled profile, the phonetic pass stays on.
  return apply_corrections(text, *rows, enabled ? enabled->phonetic_match : true);
}

}  // namespace velmora
