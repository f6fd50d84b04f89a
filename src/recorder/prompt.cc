/*
 * Builds the text prompt handed to the transcription engine: combine_prompts joins an application
 * profile's template with the user's prompt, and build_vocabulary_prompt then adds learned terms
 * to that result within a byte budget.
 */
#include "recorder/prompt.h"

#include <set>

#include "base/text.h"

namespace velmora {

std::string combine_prompts(const std::optional<std::string>& profile_template,
                            std::string_view user_prompt) {
  const std::string_view first = profile_template ? trim_white_space(*profile_template) : std::string_view{};
  const std::string_view second = trim_white_space(user_prompt);
  if (!first.empty() && !second.empty()) {
    std::string combined(first);
    combined += ' ';
    combined += second;
    return combined;
  }
  return std::string(first.empty() ? second : first);
}

std::string build_vocabulary_prompt(std::string_view prompt, const std::vector<std::string>& terms,
                                    std::size_t budget) {
  std::string result(trim_white_space(prompt));
  // Seeded with the prompt's own words, so a term already in the prompt, or listed twice, is
  // skipped.
  std::set<std::string, std::less<>> known;
  for (const auto word : split_white_space(result)) known.emplace(word);

  for (const auto& raw : terms) {
    const std::string_view term = trim_white_space(raw);
    if (term.empty() || known.contains(term)) continue;
    const std::size_t separator = result.empty() ? 0 : 1;
    // Sizes are in bytes: with a budget of 800, a 795-byte result plus a space and a 5-byte term
    // needs 801, so adding stops there even if later terms would fit.
    if (result.size() + separator + term.size() > budget) break;
    if (separator) result += ' ';
    result += term;
    known.emplace(term);
  }
  return result;
}

}  // namespace velmora
