/*
 * Looks up embedded front-end files by exact path and gives each a content type chosen by its file
 * suffix; an empty path or "/" is served as /index.html.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

namespace velmora {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  for (const auto& [suffix, type] : kTypes) {
    // Suffixes compare case-sensitively, so "/logo.PNG" matches nothing and falls through to
    // application/octet-stream.
    if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  // Only an exact match counts: a path with a query string or without its leading slash finds
  // nothing.
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& file : embedded_files()) {
    // The type comes from the path after defaulting, so "/" is served as text/html.
    if (file.path == path) return Asset{file.bytes, mime_type_for(path)};
  }
  return std::nullopt;
}

}  // namespace velmora
