// What a local program or web page may send to the sign-in listener: request
// heads, callback queries and their form-encoded values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/form_encoding.h"
#include "auth/loopback.h"
#include "auth/loopback_server.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const RequestHead head = parse_request_head(input);
  if (head.kind == RequestHead::Kind::Complete) {
    if (head.size > input.size() || head.target.empty()) std::abort();
    const CallbackParams params = read_callback_query(head.target);
    for (const auto* value : {&params.state, &params.error, &params.code}) {
      if (*value && !is_valid_utf8(**value)) std::abort();
    }
  }

  read_callback_query(input);
  const std::string decoded = form_decode(input);
  if (!is_valid_utf8(decoded)) std::abort();
  // Encoding then decoding gives back the text (invalid UTF-8 replaced).
  if (form_decode(form_encode(input)) != utf8_lossy(input)) std::abort();
  return 0;
}
