// The learned-corrections step of a dictation: which corrections apply to the
// focused application and whether its profile wants them, by sound too.
#pragma once

#include <optional>
#include <string>

#include "base/app_context.h"
#include "db/learning_db.h"
#include "db/profiles.h"

namespace velmora {

// The rows read for one dictation, most often and most recently learned first.
inline constexpr std::int64_t kCorrectionsPerDictation = 200;

// `profile` is the stored profile of the focused application, if any; a
// disabled one counts as none. The text comes back unchanged when the profile
// turns replacements off, when there is no application or no text, and when
// the corrections cannot be read.
std::string apply_learned_corrections(LearningDb& db, const std::optional<AppContext>& app,
                                      const std::optional<AppProfileRow>& profile, std::string text);

}  // namespace velmora
