// Desktop notifications: a short text that the desktop's notification server
// shows outside velmora's windows, for what the user must see while they are
// hidden, perhaps with one button. Main thread only; nothing ever waits for
// the server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

struct NotifierOptions {
  std::string app_name;
  std::string icon_name;      // a name of the icon theme
  std::string desktop_entry;  // the desktop entry's id, without ".desktop"
};

// A button on a notification; `pressed` is called on the main thread when
// the user presses it, at most once.
struct NotificationAction {
  std::string label;
  std::function<void()> pressed;
};

struct Notification {
  std::string text;
  std::optional<NotificationAction> action;
};

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows the text as it is, with the action's button if any, in place of
  // the notification this notifier showed before (whose button then does
  // nothing). Returns at once; without a notification server nothing is shown.
  virtual void show(Notification notification) = 0;
};

// Over org.freedesktop.Notifications on the session bus. Texts that come
// while the server has not answered the one before wait, the latest only. A
// press is the server's ActionInvoked for the notification shown last.
std::unique_ptr<DesktopNotifier> make_gdbus_notifier(NotifierOptions options);

}  // namespace velmora
