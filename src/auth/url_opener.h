// Opening an address in the user's default browser.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace velmora {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `url` to the default handler of its scheme; the error text says why
  // it could not be started. Never goes through a shell. Callable from any thread.
  virtual Result<void> open(const std::string& url) = 0;
};

// The desktop's default-application lookup (url_opener_gio.cc).
std::unique_ptr<UrlOpener> make_gio_url_opener();

}  // namespace velmora
