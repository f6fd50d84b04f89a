// The tray icon: a status-notifier item on the session bus with a menu that
// the host shows itself (exported over D-Bus) or has the item pop up (the
// context action, right button), and an activation (left click). Created and
// used on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  // The icon by name, for the host to look up in its icon theme or first in
  // `icon_theme_path`. Some hosts draw a placeholder for a name they cannot
  // find rather than the image, so the name is given out only when the
  // desktop's icon theme has it or a theme path is given.
  std::string icon_name;
  std::string icon_theme_path;
  // The image itself (PNG data at several sizes), for hosts that find no icon by name.
  std::vector<std::string_view> icon_pngs;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Whether a tray host runs now to show the icon; without one the icon
  // appears as soon as one starts.
  virtual bool host_present() = 0;
};

// Fails only when the session bus or the item's object cannot be had. The item
// registers with the StatusNotifierWatcher whenever one owns its name: at once
// when one runs, else when one appears later, and again after a host restart.
Result<std::unique_ptr<Tray>> make_sni_tray(TrayOptions options);

}  // namespace velmora
