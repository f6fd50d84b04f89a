// Command arguments from a page, read as the snippet and profile records:
// never a crash, and a record that reads back from its own JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/command_args.h"
#include "db/profiles.h"
#include "db/snippets.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = parse_command_args(text, "save_snippet");
  if (!args) return 0;
  for (const auto& [key, value] : args->items()) {
    if (auto snippet = read_command_arg(value, key, "save_snippet", snippet_row_from_page)) {
      auto again = snippet_row_from_page(Json::parse(json_dump(page_json(*snippet))));
      if (!again || !(*again == *snippet)) std::abort();
    }
    if (auto profile = read_command_arg(value, key, "save_app_profile", app_profile_from_page)) {
      auto again = app_profile_from_page(Json::parse(json_dump(page_json(*profile))));
      if (!again || !(*again == *profile)) std::abort();
    }
  }
  return 0;
}
