// A text-expansion snippet as stored in the snippets table.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

struct SnippetRow {
  std::int64_t id = 0;  // below 1 asks for a new snippet
  std::string trigger;  // stored trimmed and lower-cased
  std::string expansion;
  bool is_dynamic = false;
  std::int64_t created_at = 0;

  bool operator==(const SnippetRow&) const = default;
};

}  // namespace velmora
