// The whole chain of text steps over an arbitrary transcript: nothing may crash,
// and UTF-8 in must give UTF-8 out at every step.
//
// Input: one control byte, then the transcript, optionally followed by NUL, a
// snippet trigger, NUL and its expansion.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_context.h"
#include "base/text.h"
#include "cleanup/postprocess.h"
#include "cleanup/scrub.h"
#include "forms/format.h"
#include "split_input.h"
#include "spoken/voice_commands.h"

namespace {

using namespace velmora;

void check(std::string_view text) {
  if (!is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto control = data[0];
  // Transcripts arrive as UTF-8 from a JSON reply; make arbitrary bytes so.
  const auto input = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const auto parts = fuzz::split_at_nul(input, 2);

  std::vector<SnippetRow> snippets(3);
  snippets[0].trigger = "sig";
  snippets[0].expansion = "Best,\n{{name}}";
  snippets[1].trigger = "stamp it";
  snippets[1].expansion = "{{date}} {{ time }} {{clip";
  snippets[1].is_dynamic = true;
  if (parts.size() == 3) {
    snippets[2].trigger = std::string(parts[1]);
    snippets[2].expansion = std::string(parts[2]);
    snippets[2].is_dynamic = (control & 0x80) != 0;
  }
  const PlaceholderResolver resolver = [](std::string_view name) -> std::optional<std::string> {
    if (name == "date") return "2026-03-05";
    if (name == "time") return "";
    return std::nullopt;
  };

  const auto normalized = normalize_sentences(parts[0]);
  check(normalized);
  const auto outcome = apply_voice_commands(normalized, snippets, resolver);
  check(outcome.text);
  const auto mode = static_cast<PostprocessMode>(control & 3);
  const auto code_case = static_cast<CodeCase>((control >> 2) % 3);
  auto text = apply_postprocess_mode(outcome.text, mode, outcome.code_mode || (control & 0x10), code_case);
  check(text);
  if (!text.empty()) {
    text = remove_repeated_words(text);
    check(text);
    const auto scrubbed = scrub_hallucinations(text);
    check(scrubbed);
    if (scrubbed.size() > text.size()) std::abort();
    text = scrubbed;
  }
  for (int kind = 0; kind <= static_cast<int>(FieldKind::Plain); ++kind)
    check(format_for_field(static_cast<FieldKind>(kind), text));

  // The field texts are outside input too.
  FocusedField field;
  field.name = std::string(parts[0]);
  field.automation_id = text;
  (void)detect_field_kind(field);

  // The raw transcript through each step on its own, not only the normalised one.
  check(remove_repeated_words(parts[0]));
  check(scrub_hallucinations(parts[0]));
  check(apply_postprocess_mode(parts[0], PostprocessMode::Plain, false, CodeCase::Snake));
  check(apply_voice_commands(parts[0], snippets, resolver).text);
  return 0;
}
