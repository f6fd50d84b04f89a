/*
 * Parses a recorded multipart/form-data request back into its parts, so tests can check each field
 * a client sent. parse_multipart takes the boundary from the Content-Type header and walks the
 * body from one delimiter to the next. It hands each slice to parse_part, which splits the header
 * lines from the body at the first blank line and reads the field name and filename from
 * Content-Disposition through header_parameter. Any malformed piece fails the whole parse with a
 * message naming it.
 */
#include <string>
#include <string_view>

#include "base/text.h"
#include "support/fake_http_service.h"

namespace velmora::test {
namespace {

// The value of `key` among the ;-separated parameters of a header value.
std::optional<std::string> header_parameter(std::string_view value, std::string_view key) {
  // Starts after the first semicolon, so the media type or disposition itself is never read as a
  // parameter. On each pass, pos marks a semicolon inside value.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = trim_start_white_space(value.substr(pos + 1));
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const bool matches = ascii_iequals(trim_white_space(rest.substr(0, equals)), key);
    rest.remove_prefix(equals + 1);
    std::string parsed;
    std::size_t used = 0;
    // A quoted value ends at the first unescaped quote, and a backslash keeps the character after
    // it, so filename="a\"b" yields a"b. A quote that never closes fails the whole lookup.
    if (!rest.empty() && rest.front() == '"') {
      used = 1;
      while (used < rest.size() && rest[used] != '"') {
        if (rest[used] == '\\' && used + 1 < rest.size()) ++used;
        parsed += rest[used++];
      }
      if (used >= rest.size()) return std::nullopt;
      ++used;
    } else {
      used = std::min(rest.find(';'), rest.size());
      parsed = std::string(trim_white_space(rest.substr(0, used)));
    }
    if (matches) return parsed;
    // Searches from the end of the value just read, so a semicolon inside a quoted value is not
    // taken as the next separator.
    const auto next = rest.find(';', used);
    if (next == std::string_view::npos) return std::nullopt;
    // rest is a view into value, so the pointer difference turns rest's offset back into value's
    // offset.
    pos = static_cast<std::size_t>(rest.data() + next - value.data());
  }
  return std::nullopt;
}

Result<MultipartPart> parse_part(std::string_view raw) {
  MultipartPart part;
  // The headers end at the first blank line. Everything after it, CR and LF bytes included, is the
  // body byte for byte.
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return fail("part without a header block");
  std::string_view head = raw.substr(0, head_end);
  part.body = std::string(raw.substr(head_end + 4));
  while (!head.empty()) {
    const auto end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, end);
    // Clamped so that the last header line, which has no CRLF of its own, empties head instead of
    // running past it.
    head.remove_prefix(std::min(end + 2, head.size()));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("part header without a colon: {}", line);
    part.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trim_white_space(line.substr(colon + 1))));
  }
  bool has_disposition = false;
  for (const auto& [name, value] : part.headers) {
    if (ascii_iequals(name, "Content-Disposition")) {
      // Every Content-Disposition header is checked, and a later one overwrites the name and
      // filename set by an earlier one.
      if (!value.starts_with("form-data")) return fail("disposition is not form-data: {}", value);
      auto field_name = header_parameter(value, "name");
      if (!field_name) return fail("disposition without a name: {}", value);
      part.name = *field_name;
      part.filename = header_parameter(value, "filename");
      has_disposition = true;
    } else if (ascii_iequals(name, "Content-Type")) {
      part.content_type = value;
    }
  }
  if (!has_disposition) return fail("part without Content-Disposition");
  return part;
}

}  // namespace

Result<std::vector<MultipartPart>> parse_multipart(const RecordedRequest& request) {
  const auto content_type = request.header("Content-Type");
  if (!content_type || !content_type->starts_with("multipart/form-data"))
    return fail("not a multipart/form-data request");
  // The boundary may be quoted or bare. An empty value is refused, because an empty boundary would
  // make every "--" look like a delimiter.
  const auto boundary = header_parameter(*content_type, "boundary");
  if (!boundary || boundary->empty()) return fail("multipart request without a boundary");

  // The first boundary has no line break before it. Every later one is preceded by CRLF, which
  // belongs to the delimiter and not to the body of the part before it.
  const std::string opening = "--" + *boundary;
  const std::string delimiter = "\r\n--" + *boundary;
  std::string_view body = request.body;
  if (!body.starts_with(opening)) return fail("body does not start with the boundary");
  body.remove_prefix(opening.size());

  std::vector<MultipartPart> parts;
  for (;;) {
    // After each delimiter, "--" ends the body and CRLF starts another part. Whatever follows the
    // closing "--" is not examined.
    if (body.starts_with("--")) return parts;  // the closing delimiter
    if (!body.starts_with("\r\n")) return fail("boundary not followed by a line break");
    body.remove_prefix(2);
    const auto end = body.find(delimiter);
    if (end == std::string_view::npos) return fail("part {} has no closing boundary", parts.size() + 1);
    VELMORA_ASSIGN_OR_RETURN(auto part, parse_part(body.substr(0, end)));
    parts.push_back(std::move(part));
    body.remove_prefix(end + delimiter.size());
  }
}

}  // namespace velmora::test
