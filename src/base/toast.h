// The payload of the "toast" event. Most toasts are a plain JSON string; one
// that offers the user something to do is an object holding its text and one
// action: a button label and the command (with its arguments) that the
// button's press calls, from the page or from the desktop notification that
// stands in for the toast.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace velmora {

struct ToastAction {
  std::string label;
  std::string command;
  Json args = Json::object();
  bool operator==(const ToastAction&) const = default;
};

struct Toast {
  std::string text;
  std::optional<ToastAction> action;
  bool operator==(const Toast&) const = default;
};

// A plain string without an action, else
// {"text": ..., "action": {"label": ..., "command": ..., "args": {...}}}.
Json toast_payload(const Toast& toast);

// What a payload of either form says; none for anything else (an action
// without a label or command is no action: the text alone is kept).
std::optional<Toast> read_toast(const Json& payload);

}  // namespace velmora
