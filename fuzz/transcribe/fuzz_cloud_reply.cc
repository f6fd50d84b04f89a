// Feeds arbitrary reply bodies to the transcription service's reply reader and
// checks it against nlohmann's own parser: both accept the same texts, except
// that ours refuses repeated keys, a leading byte-order mark and anything after
// a NUL byte (where nlohmann stops reading), and both read the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "transcribe/cloud_reply.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const auto strict = parse_strict_json(raw);
  const Json lenient = Json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (strict.ok()) {
    if (lenient.is_discarded() || lenient != *strict) std::abort();
  } else if (!lenient.is_discarded() && !strict.error().starts_with("duplicate field `") &&
             !raw.starts_with("\xef\xbb\xbf") && raw.find('\0') == std::string_view::npos) {
    std::abort();
  }

  // Bodies are decoded leniently before they are read.
  const std::string body = utf8_lossy(raw);
  const auto response = read_cloud_response(body);
  if (response.ok() && !is_valid_utf8(response->transcript)) std::abort();
  const std::string detail = cloud_error_detail(body);
  if (!is_valid_utf8(detail)) std::abort();
  for (const long status : {429L, 500L}) {
    const auto failure = read_cloud_failure(status, body);
    if (!is_valid_utf8(failure.text)) std::abort();
    if (failure.request_id && failure.request_id->find_first_of("\n\r") != std::string::npos) std::abort();
  }
  return 0;
}
