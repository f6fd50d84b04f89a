// The commands that show and edit what velmora has learned and how it has
// been used: table counts, wiping, the top corrections and vocabulary,
// forgetting one, the fix-up window's correction, and the usage figures.
#pragma once

#include <cstdint>

#include "main/app_state.h"
#include "main/dispatcher.h"

namespace velmora {

// The start, in Unix seconds, of a period of the last `days` days ending at
// `now`: 0 (the whole history) below 1 day, else now - days * 86400 with both
// operations saturating at the signed 64-bit bounds.
std::int64_t since_from_days(std::int64_t days, std::int64_t now);

void register_learning_commands(Dispatcher& dispatcher, AppState& state);

}  // namespace velmora
