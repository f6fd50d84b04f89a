// The tray icon: a status-notifier item on the session bus with a menu that
// opens on the context action (right button) and an activation (left click).
// Created and used on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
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
  std::string icon_name;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// Fails only when the session bus or the item's object cannot be had. The item
// registers with the StatusNotifierWatcher whenever one owns its name: at once
// when one runs, else when one appears later, and again after a host restart.
Result<std::unique_ptr<Tray>> make_sni_tray(TrayOptions options);

}  // namespace velmora
