// The web front end, embedded in the program at build time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/src/bridge.js"
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& embedded_files();

struct Asset {
  std::string_view bytes;
  std::string_view mime_type;
};

// The file served under `path` (a leading slash, no query), if any.
std::optional<Asset> find_asset(std::string_view path);
std::string_view mime_type_for(std::string_view path);

}  // namespace velmora
