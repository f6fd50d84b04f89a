#include <gio/gio.h>

#include "auth/url_opener.h"

namespace velmora {
namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return success();
    Error failure =
        fail("{}", error != nullptr && error->message != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return failure;
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_gio_url_opener() { return std::make_unique<GioUrlOpener>(); }

}  // namespace velmora
