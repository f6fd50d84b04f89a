// What velmora and its accessibility helper process say to each other over
// their socket pair: frames of a 4-byte big-endian length and that many bytes
// of one JSON object. velmora sends one request at a time and the helper
// answers each with the request's id.
//
//   request  {"id":7,"read":"properties"|"texts"|"selection"|"status",
//             "max_text_chars":N,"announce":true,"inherit":["IsEnabled"]}
//   answer   {"id":7,"properties":{...}|null} or {"id":7,"texts":{...}}
//            or {"id":7,"selection":{"pid":N,"text":"..."}|null}
//            or {"id":7,"error":"AT-SPI ..."}, each with "status_set":[...]
//
// "announce" asks the helper to tell the desktop that an assistive technology
// is at work (browsers expose their pages only then); "status_set" names the
// status properties the helper changed and will put back; "inherit" hands a
// fresh helper those its lost predecessor changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/accessibility.h"

namespace velmora {

// Larger frames are refused on both sides: a reply holds at most three texts
// of 10,000 characters, escaped.
constexpr std::size_t kMaxFrameBytes = 1 << 20;
// Every text the helper sends is cut to this many characters.
constexpr std::size_t kMaxHelperTextChars = 10'000;

// The frame for `message`; an error when it would exceed kMaxFrameBytes.
Result<std::string> encode_frame(const Json& message);

// Collects bytes as they arrive and hands out whole messages.
class FrameReader {
 public:
  void append(std::string_view bytes) { m_buffer.append(bytes); }
  // The next whole message, none while it is incomplete, or an error for a
  // frame that is too large or not a JSON object (the stream is then useless).
  Result<std::optional<Json>> next();

 private:
  std::string m_buffer;
};

enum class HelperRead { Properties, Texts, Selection, Status };

struct HelperRequest {
  std::uint64_t id = 0;
  HelperRead read = HelperRead::Status;
  std::size_t max_text_chars = 0;
  bool announce = false;
  std::vector<std::string> inherit;
};

struct HelperAnswer {
  std::uint64_t id = 0;
  // Nothing for a Status request; the properties (none when there are none)
  // for a Properties request; the texts or the error for a Texts request; the
  // selection (none when the element cannot tell) for a Selection request.
  std::variant<std::monostate, std::optional<FocusedElementProperties>, FocusedElementTexts,
               std::optional<FocusedSelection>, Error>
      body;
  std::vector<std::string> status_set;
};

Json request_to_json(const HelperRequest& request);
Result<HelperRequest> request_from_json(const Json& message);
Json answer_to_json(const HelperAnswer& answer);
Result<HelperAnswer> answer_from_json(const Json& message);

// `text` cut to at most `max_chars` characters, never inside a character.
std::string cut_to_chars(std::string text, std::size_t max_chars);

}  // namespace velmora
