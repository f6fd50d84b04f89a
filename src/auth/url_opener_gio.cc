#include <gio/gio.h>

#include "auth/url_opener.h"

namespace velmora {
namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override {
    // velmora's pages run their scripts without compiled code (the window
    // shell says so in the environment); the browser must not inherit that.
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_unsetenv(context, "JSC_useJIT");
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    g_object_unref(context);
    if (opened) return success();
    Error failure =
        fail("{}", error != nullptr && error->message != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return failure;
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_gio_url_opener() { return std::make_unique<GioUrlOpener>(); }

}  // namespace velmora
