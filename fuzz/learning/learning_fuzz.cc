// The learning steps over arbitrary text: a transcript with learned rows, and a
// pasted text against what a foreign application reports as its edit. Nothing
// may crash, UTF-8 in gives UTF-8 out, and a log preview stays one line.
//
// Input: parts separated by NUL: the transcript (also the paste), the captured
// text, then pairs of wrong and right sides of learned rows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "learning/apply_corrections.h"
#include "learning/diff.h"
#include "learning/edit_match.h"
#include "learning/metaphone.h"
#include "recorder/autolearn.h"
#include "split_input.h"

namespace {

using namespace velmora;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size), 12);
  const std::string_view text = parts[0];
  const std::string_view captured = parts.size() > 1 ? parts[1] : std::string_view();

  std::vector<CorrectionRow> rows;
  for (std::size_t i = 2; i + 1 < parts.size(); i += 2) {
    CorrectionRow row;
    row.wrong = std::string(parts[i]);
    row.right = std::string(parts[i + 1]);
    row.count = static_cast<std::int64_t>(i % 3);
    if (i % 4 == 0) row.context = std::string(captured);
    rows.push_back(std::move(row));
  }
  bool rows_valid = true;
  for (const auto& row : rows) rows_valid = rows_valid && is_valid_utf8(row.right);
  for (bool phonetic : {false, true}) {
    const std::string out = apply_corrections(text, rows, phonetic);
    if (rows_valid) require(is_valid_utf8(out));
  }

  const std::string code = metaphone(text);
  require(code.size() <= 4);
  for (char c : code) require((c >= 'A' && c <= 'Z') || c == '0');

  if (is_valid_utf8(text) && is_valid_utf8(captured)) {
    for (const DiffPair& pair : diff_pairs(text, captured, kDiffContextWindow)) {
      require(!pair.wrong.empty() || !pair.right.empty());
      require(is_valid_utf8(pair.wrong) && is_valid_utf8(pair.right) && is_valid_utf8(pair.context));
      (void)is_vocabulary_candidate(pair);
    }
    (void)contains_paste_chunk(text, captured);
    (void)candidate_edited_text(collapse_whitespace(text), captured);
  }

  const std::string escaped = log_escaped(captured);
  require(escaped.find('\n') == std::string::npos && escaped.find('\r') == std::string::npos);
  require(is_valid_utf8(escaped));
  return 0;
}
