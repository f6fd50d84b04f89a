// Goal: the whole chain on a 100-word transcript with 20 snippets stays under
// 50 microseconds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/app_context.h"
#include "cleanup/postprocess.h"
#include "cleanup/scrub.h"
#include "forms/format.h"
#include "spoken/voice_commands.h"

namespace {

using namespace velmora;

// 100 words with commands, snippet triggers, a repeat and a stock phrase.
constexpr std::string_view kTranscript =
    "i think we should meet on monday to go over the the quarterly numbers comma and then "
    "talk about the new hiring plan period new paragraph the budget for marketing is open "
    "question mark we also need to review the design of the landing page before friday period "
    "bullet list design review new line budget sign off new line hiring plan new paragraph "
    "please send the latest draft to maria and copy james on it so everyone knows what changed "
    "since last week period insert email signature my address is on file and the deadline is "
    "insert date Thank you.";

// Copies a fixed table of 20 triggers into SnippetRow values. The transcript speaks three of them
// ("insert email signature", "my address", "insert date"). The rows marked dynamic carry {{name}}
// placeholders for the resolver.
std::vector<SnippetRow> make_snippets() {
  const struct {
    const char* trigger;
    const char* expansion;
    bool dynamic;
  } rows[] = {
      {"insert email signature", "Best,\n[your name]", false},
      {"insert date", "{{date}}", true},
      {"insert time", "{{time}}", true},
      {"todays day", "{{day}}", true},
      {"my address", "1 Main Street, Springfield", false},
      {"my phone", "555-123-4567", false},
      {"brb", "be right back", false},
      {"omw", "on my way", false},
      {"ty", "thank you", false},
      {"lmk", "let me know", false},
      {"sig short", "Cheers", false},
      {"paste clipboard", "{{clipboard}}", true},
      {"quote selection", "\"{{selection}}\"", true},
      {"meeting link", "https://meet.example.com/room", false},
      {"office hours", "Mon-Fri 9-5", false},
      {"company name", "Velmora Labs", false},
      {"standard disclaimer", "This message is confidential.", false},
      {"out of office", "I am away until Monday.", false},
      {"thanks again", "Thanks again for your help!", false},
      {"see attached", "Please see the attached file.", false},
  };
  std::vector<SnippetRow> snippets;
  for (const auto& r : rows) {
    SnippetRow s;
    s.trigger = r.trigger;
    s.expansion = r.expansion;
    s.is_dynamic = r.dynamic;
    snippets.push_back(s);
  }
  return snippets;
}

// Gives fixed answers for date, time and day so each run yields the same text. Every other name,
// such as clipboard or selection, gets nullopt.
std::optional<std::string> resolve(std::string_view name) {
  if (name == "date") return "2026-03-05";
  if (name == "time") return "09:30";
  if (name == "day") return "Thursday";
  return std::nullopt;
}

// Runs the steps in a fixed order: normalize sentences, voice commands, the postprocess mode (with
// the code mode the commands reported and snake case), then repeat removal and scrubbing. Field
// formatting runs only when a field is passed, its kind is not Plain and the text is not empty.
std::string run_chain(std::string_view transcript, const std::vector<SnippetRow>& snippets,
                      const PlaceholderResolver& resolver, PostprocessMode mode, const FocusedField* field) {
  auto text = normalize_sentences(transcript);
  auto outcome = apply_voice_commands(text, snippets, resolver);
  text = apply_postprocess_mode(outcome.text, mode, outcome.code_mode, CodeCase::Snake);
  // An empty result, for example from a transcript that was only commands, skips both cleanup
  // steps.
  if (!text.empty()) text = scrub_hallucinations(remove_repeated_words(text));
  if (field) {
    const auto kind = detect_field_kind(*field);
    if (kind != FieldKind::Plain && !text.empty()) text = format_for_field(kind, text);
  }
  return text;
}

// No field is passed, so the field detection and formatting steps are not timed here. The snippets
// and resolver are built once, outside the timed loop.
void BM_TextStepsDefaultMode(benchmark::State& state) {
  const auto snippets = make_snippets();
  const PlaceholderResolver resolver = resolve;
  for (auto _ : state)
    benchmark::DoNotOptimize(run_chain(kTranscript, snippets, resolver, PostprocessMode::Default, nullptr));
}
BENCHMARK(BM_TextStepsDefaultMode);

// Plain mode with a field passed: the field kind is detected on every iteration, and the
// formatting step is timed only when that kind is not Plain.
void BM_TextStepsPlainModeAndFormField(benchmark::State& state) {
  const auto snippets = make_snippets();
  const PlaceholderResolver resolver = resolve;
  FocusedField field;
  field.name = "Message";  // detected as a number field
  for (auto _ : state)
    benchmark::DoNotOptimize(run_chain(kTranscript, snippets, resolver, PostprocessMode::Plain, &field));
}
BENCHMARK(BM_TextStepsPlainModeAndFormField);

}  // namespace
