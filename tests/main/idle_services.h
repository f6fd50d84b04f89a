// The services an AppState needs for tests that never call on them: real
// objects that would do nothing unless asked (no source is started, no file is
// written, nothing is sent).
#pragma once

#include <memory>

#include "analytics/analytics.h"
#include "audio/fake_capture_backend.h"
#include "auth/url_opener.h"
#include "base/long_tasks.h"
#include "base/runtime.h"
#include "desktop/capslock_hook.h"
#include "main/app_state.h"
#include "main/login_startup.h"
#include "shell/shell.h"

namespace velmora::testing {

class RefusingUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string&) override { return fail("no links in this test"); }
};

struct IdleServices {
  IdleServices(Runtime& runtime, std::shared_ptr<Shell> shell, std::shared_ptr<CaptureBackend> audio)
      : shell(std::move(shell)),
        audio(std::move(audio)),
        capslock(runtime, *this->shell, []() -> Result<std::unique_ptr<CapsLockSource>> {
          return fail("no keyboard in this test");
        }) {}

  AppServices services() {
    return AppServices{shell, analytics, capslock, login_startup, *audio, urls, long_tasks};
  }

  std::shared_ptr<Shell> shell;
  std::shared_ptr<CaptureBackend> audio;
  Analytics analytics{AnalyticsConfig{}};
  CapsLockHook capslock;
  LoginStartup login_startup{"/nonexistent/velmora-test-autostart",
                             []() -> Result<std::string> { return fail("no program in this test"); }};
  RefusingUrlOpener urls;
  LongTasks long_tasks;
};

}  // namespace velmora::testing
