/*
 * Turns helper requests and answers into length-prefixed JSON frames and back. encode_frame puts a
 * 4-byte big-endian length before the dumped JSON, and FrameReader::next reads that header from
 * its buffer, refuses lengths over kMaxFrameBytes and hands out one parsed object per call,
 * removing it from the buffer. Each *_to_json function writes an optional string only when it
 * holds a value, and the matching *_from_json function reads it back through JsonFieldReader. An
 * answer carries at most one body key, chosen by the alternative held in its variant; a Status
 * answer carries none.
 */
#include "desktop/accessibility_protocol.h"

#include <array>

namespace velmora {

namespace {

// Width of the length prefix; 4 bytes hold any size up to kMaxFrameBytes as a uint32, and
// encode_frame and FrameReader::next must agree on it.
constexpr std::size_t kHeaderBytes = 4;

// Every protocol failure carries the same prefix, so a logged error names the helper protocol as
// its source.
Error protocol_error(std::string_view detail) { return fail("accessibility helper protocol: {}", detail); }

// Wire name of each read kind, the inverse of the string match in request_from_json; the return
// after the switch is reached only for a value outside the enum, which goes out as "status".
std::string_view read_name(HelperRead read) {
  switch (read) {
    case HelperRead::Properties:
      return "properties";
    case HelperRead::Texts:
      return "texts";
    case HelperRead::Selection:
      return "selection";
    case HelperRead::Status:
      return "status";
  }
  return "status";
}

// An absent value leaves the key out entirely instead of writing null or an empty string.
void put_optional(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

// A missing or null key gives an empty list, not an error, so a request without "inherit" or an
// answer without "status_set" still parses; a non-array, or any item that is not a string, fails
// the whole list.
Result<std::vector<std::string>> string_list(const Json& message, const char* key) {
  std::vector<std::string> names;
  const auto found = message.find(key);
  if (found == message.end() || found->is_null()) return names;
  if (!found->is_array()) return invalid_type(*found, "a sequence of strings");
  for (const Json& item : *found) {
    VELMORA_ASSIGN_OR_RETURN(auto name, json_as_string(item));
    names.push_back(std::move(name));
  }
  return names;
}

// is_edit is always written; is_password only when it is known, so a reader sees an unknown
// password state as an absent key, never as false.
Json properties_to_json(const FocusedElementProperties& properties) {
  Json object = {{"is_edit", properties.is_edit}};
  put_optional(object, "name", properties.name);
  put_optional(object, "help_text", properties.help_text);
  put_optional(object, "automation_id", properties.automation_id);
  put_optional(object, "class_name", properties.class_name);
  put_optional(object, "control_type", properties.control_type);
  if (properties.is_password) object["is_password"] = *properties.is_password;
  return object;
}

// is_edit is required, while the five optional strings are read through a table of key and member
// pointer; the first field of the wrong type returns its error and the partly filled struct is
// dropped.
Result<FocusedElementProperties> properties_from_json(const Json& value) {
  VELMORA_ASSIGN_OR_RETURN(auto fields, JsonFieldReader::of(value, "struct FocusedElementProperties"));
  FocusedElementProperties properties;
  VELMORA_ASSIGN_OR_RETURN(auto is_edit, fields.boolean("is_edit"));
  properties.is_edit = is_edit;
  const std::array<std::pair<const char*, std::optional<std::string>*>, 5> texts = {{
      {"name", &properties.name},
      {"help_text", &properties.help_text},
      {"automation_id", &properties.automation_id},
      {"class_name", &properties.class_name},
      {"control_type", &properties.control_type},
  }};
  for (const auto& [key, target] : texts) {
    VELMORA_ASSIGN_OR_RETURN(auto text, fields.optional_string(key));
    *target = std::move(text);
  }
  VELMORA_ASSIGN_OR_RETURN(auto is_password, fields.optional_boolean("is_password"));
  properties.is_password = is_password;
  return properties;
}

// Unlike the properties, is_password is always written here, because texts_from_json requires it.
Json texts_to_json(const FocusedElementTexts& texts) {
  Json object = {{"is_password", texts.is_password}};
  put_optional(object, "value", texts.value);
  put_optional(object, "text", texts.text);
  put_optional(object, "legacy_value", texts.legacy_value);
  put_optional(object, "element", texts.element);
  return object;
}

// A missing or non-boolean is_password fails the whole read; each of the four texts stays empty
// when its key is absent.
Result<FocusedElementTexts> texts_from_json(const Json& value) {
  VELMORA_ASSIGN_OR_RETURN(auto fields, JsonFieldReader::of(value, "struct FocusedElementTexts"));
  FocusedElementTexts texts;
  VELMORA_ASSIGN_OR_RETURN(auto is_password, fields.boolean("is_password"));
  texts.is_password = is_password;
  const std::array<std::pair<const char*, std::optional<std::string>*>, 4> sources = {{
      {"value", &texts.value},
      {"text", &texts.text},
      {"legacy_value", &texts.legacy_value},
      {"element", &texts.element},
  }};
  for (const auto& [key, target] : sources) {
    VELMORA_ASSIGN_OR_RETURN(auto text, fields.optional_string(key));
    *target = std::move(text);
  }
  return texts;
}

// pid is always written, text only when the element gave one.
Json selection_to_json(const FocusedSelection& selection) {
  Json object = {{"pid", selection.pid}};
  put_optional(object, "text", selection.text);
  return object;
}

// pid is required as a 64-bit integer; a missing text leaves the selection with a pid and no text.
Result<FocusedSelection> selection_from_json(const Json& value) {
  VELMORA_ASSIGN_OR_RETURN(auto fields, JsonFieldReader::of(value, "struct FocusedSelection"));
  FocusedSelection selection;
  VELMORA_ASSIGN_OR_RETURN(auto pid, fields.i64("pid"));
  selection.pid = pid;
  VELMORA_ASSIGN_OR_RETURN(auto text, fields.optional_string("text"));
  selection.text = std::move(text);
  return selection;
}

// Read as a signed 64-bit value and refused when negative, so a negative id is never cast into a
// huge unsigned one.
Result<std::uint64_t> message_id(const JsonFieldReader& fields) {
  VELMORA_ASSIGN_OR_RETURN(auto id, fields.i64("id"));
  if (id < 0) return protocol_error("negative id");
  return static_cast<std::uint64_t>(id);
}

}  // namespace

// The size check before the cast keeps the uint32 lossless, and the header is written most
// significant byte first: a body of 300 bytes (0x12C) gets the header bytes 00 00 01 2C.
Result<std::string> encode_frame(const Json& message) {
  const std::string body = json_dump(message);
  if (body.size() > kMaxFrameBytes)
    return protocol_error(fmt::format("a frame of {} bytes is too large", body.size()));
  std::string frame(kHeaderBytes, '\0');
  const auto size = static_cast<std::uint32_t>(body.size());
  for (std::size_t i = 0; i < kHeaderBytes; ++i)
    frame[i] = static_cast<char>((size >> (8 * (kHeaderBytes - 1 - i))) & 0xff);
  frame += body;
  return frame;
}

// Returns an empty optional, not an error, while the header or the body is still incomplete; the
// buffer is left untouched until a whole frame is present.
Result<std::optional<Json>> FrameReader::next() {
  if (m_buffer.size() < kHeaderBytes) return std::optional<Json>();
  std::uint32_t size = 0;
  // Rebuilds the size from the big-endian header: bytes 00 00 01 2C give (1 << 8) | 0x2C = 300.
  for (std::size_t i = 0; i < kHeaderBytes; ++i) size = (size << 8) | static_cast<unsigned char>(m_buffer[i]);
  // Refused before waiting for its bytes: a wrong length would stall the stream.
  if (size > kMaxFrameBytes) return protocol_error(fmt::format("a frame of {} bytes is too large", size));
  if (m_buffer.size() < kHeaderBytes + size) return std::optional<Json>();
  // Parsing with no callback and exceptions off yields a discarded value for malformed JSON, which
  // is checked below instead of thrown.
  Json message =
      Json::parse(m_buffer.begin() + kHeaderBytes, m_buffer.begin() + kHeaderBytes + size, nullptr, false);
  // The frame leaves the buffer before its content is checked, so a frame that fails below is not
  // read again.
  m_buffer.erase(0, kHeaderBytes + size);
  if (message.is_discarded()) return protocol_error("a frame is not JSON");
  if (!message.is_object()) return protocol_error("a frame is not a JSON object");
  return std::optional<Json>(std::move(message));
}

// max_text_chars goes out only for a Texts read, where request_from_json requires it, and inherit
// only when it names something.
Json request_to_json(const HelperRequest& request) {
  Json message = {{"id", request.id}, {"read", read_name(request.read)}, {"announce", request.announce}};
  if (request.read == HelperRead::Texts) message["max_text_chars"] = request.max_text_chars;
  if (!request.inherit.empty()) message["inherit"] = request.inherit;
  return message;
}

// announce defaults to false when absent, an unknown read name is refused, and max_text_chars is
// required and must not be negative for a Texts read only; for the other reads it stays 0.
Result<HelperRequest> request_from_json(const Json& message) {
  VELMORA_ASSIGN_OR_RETURN(auto fields, JsonFieldReader::of(message, "struct HelperRequest"));
  HelperRequest request;
  VELMORA_ASSIGN_OR_RETURN(auto id, message_id(fields));
  request.id = id;
  VELMORA_ASSIGN_OR_RETURN(auto read, fields.string("read"));
  if (read == "properties")
    request.read = HelperRead::Properties;
  else if (read == "texts")
    request.read = HelperRead::Texts;
  else if (read == "selection")
    request.read = HelperRead::Selection;
  else if (read == "status")
    request.read = HelperRead::Status;
  else
    return protocol_error(fmt::format("unknown read \"{}\"", read));
  if (request.read == HelperRead::Texts) {
    VELMORA_ASSIGN_OR_RETURN(auto max_chars, fields.i64("max_text_chars"));
    if (max_chars < 0) return protocol_error("negative max_text_chars");
    request.max_text_chars = static_cast<std::size_t>(max_chars);
  }
  VELMORA_ASSIGN_OR_RETURN(auto announce, fields.optional_boolean("announce"));
  request.announce = announce.value_or(false);
  VELMORA_ASSIGN_OR_RETURN(auto inherit, string_list(message, "inherit"));
  request.inherit = std::move(inherit);
  return request;
}

// An empty optional body goes out as JSON null under its own key, so the reader can tell "no
// focused element" from a Status answer, which has no body key at all; an Error sends only its
// message.
Json answer_to_json(const HelperAnswer& answer) {
  Json message = {{"id", answer.id}, {"status_set", answer.status_set}};
  if (const auto* properties = std::get_if<std::optional<FocusedElementProperties>>(&answer.body)) {
    message["properties"] = *properties ? properties_to_json(**properties) : Json(nullptr);
  } else if (const auto* texts = std::get_if<FocusedElementTexts>(&answer.body)) {
    message["texts"] = texts_to_json(*texts);
  } else if (const auto* selection = std::get_if<std::optional<FocusedSelection>>(&answer.body)) {
    message["selection"] = *selection ? selection_to_json(**selection) : Json(nullptr);
  } else if (const auto* error = std::get_if<Error>(&answer.body)) {
    message["error"] = error->message;
  }
  return message;
}

// Body keys are checked in the fixed order properties, texts, selection, error and the first one
// present wins; with none of them the body stays monostate, as for a Status answer. A null "texts"
// is not accepted, unlike null properties or selection.
Result<HelperAnswer> answer_from_json(const Json& message) {
  VELMORA_ASSIGN_OR_RETURN(auto fields, JsonFieldReader::of(message, "struct HelperAnswer"));
  HelperAnswer answer;
  VELMORA_ASSIGN_OR_RETURN(auto id, message_id(fields));
  answer.id = id;
  VELMORA_ASSIGN_OR_RETURN(auto status_set, string_list(message, "status_set"));
  answer.status_set = std::move(status_set);
  if (const auto found = message.find("properties"); found != message.end()) {
    if (found->is_null()) {
      answer.body = std::optional<FocusedElementProperties>();
    } else {
      VELMORA_ASSIGN_OR_RETURN(auto properties, properties_from_json(*found));
      answer.body = std::optional<FocusedElementProperties>(std::move(properties));
    }
  } else if (const auto texts_found = message.find("texts"); texts_found != message.end()) {
    VELMORA_ASSIGN_OR_RETURN(auto texts, texts_from_json(*texts_found));
    answer.body = std::move(texts);
  } else if (const auto selection_found = message.find("selection"); selection_found != message.end()) {
    if (selection_found->is_null()) {
      answer.body = std::optional<FocusedSelection>();
    } else {
      VELMORA_ASSIGN_OR_RETURN(auto selection, selection_from_json(*selection_found));
      answer.body = std::optional<FocusedSelection>(std::move(selection));
    }
  } else if (fields.has("error")) {
    VELMORA_ASSIGN_OR_RETURN(auto error, fields.string("error"));
    answer.body = Error{std::move(error)};
  }
  return answer;
}

// Counts UTF-8 lead bytes and cuts at the lead byte of the character after the last one kept. For
// "héllo" with max_chars 2, the lead bytes at 0 and 1 count two characters, the continuation byte
// at 2 is skipped, and the lead byte at 3 cuts the text to 3 bytes, "hé". With max_chars 0 any
// text becomes empty.
std::string cut_to_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (chars == max_chars) {
        text.resize(i);
        break;
      }
      ++chars;
    }
  }
  return text;
}

}  // namespace velmora
