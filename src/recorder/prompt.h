// The prompt handed to the transcription engine with each recording: the
// application profile's template, the user's own prompt, and learned terms
// appended within a byte budget. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Both trimmed (Unicode white space); joined by one space when both are
// non-empty, else whichever is non-empty.
std::string combine_prompts(const std::optional<std::string>& profile_template, std::string_view user_prompt);

// The trimmed prompt followed by each trimmed term that is not blank and not
// already one of its words (exact, case-sensitive), separated by single
// spaces. The first term that would take the result past `budget` bytes ends
// the adding; a prompt already over the budget is returned whole.
std::string build_vocabulary_prompt(std::string_view prompt, const std::vector<std::string>& terms,
                                    std::size_t budget);

inline constexpr std::size_t kVocabularyPromptBudget = 800;

}  // namespace velmora
