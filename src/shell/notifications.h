// Desktop notifications: a short text that the desktop's notification server
// shows outside velmora's windows, for what the user must see while they are
// hidden. Main thread only; nothing ever waits for the server.
#pragma once

#include <memory>
#include <string>

namespace velmora {

struct NotifierOptions {
  std::string app_name;
  std::string icon_name;      // a name of the icon theme
  std::string desktop_entry;  // the desktop entry's id, without ".desktop"
};

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows `text` as it is, in place of the notification this notifier showed
  // before. Returns at once; without a notification server nothing is shown.
  virtual void show(const std::string& text) = 0;
};

// Over org.freedesktop.Notifications on the session bus. Texts that come
// while the server has not answered the one before wait, the latest only.
std::unique_ptr<DesktopNotifier> make_gdbus_notifier(NotifierOptions options);

}  // namespace velmora
