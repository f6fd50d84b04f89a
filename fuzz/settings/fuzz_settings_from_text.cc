// config.json is outside input: any bytes must give a record or a refusal, and
// an accepted record must survive both writers and readers unchanged.
#include <cstdint>
#include <cstdlib>

#include "settings/settings_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = settings_from_text(text);
  if (!read) {
    if (read.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const auto again = settings_from_text(settings_to_pretty_json(*read));
  if (!again || !(*again == *read)) std::abort();
  const auto page = settings_from_value(Json::parse(settings_to_json(*read)));
  if (!page || !(*page == *read)) std::abort();
  return 0;
}
