// How the back end talks to the pages and to the shell's own listeners. The
// window shell implements it; tests use a recorder. Both calls may come from
// any thread, often while a lock is held: they hand the work to the main loop
// and return, never waiting for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velmora {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends `event` with `payload` to every page, and to the internal listeners
  // of the shell (called on the emitting thread before emit returns).
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The same for a payload whose key order matters; emitters that keep the
  // order override it.
  virtual void emit_ordered(std::string_view event, const OrderedJson& payload) {
    emit(event, Json::parse(json_dump(payload)));
  }
};

class AppHandle : public EventEmitter {
 public:
  // Labels of every webview window that exists now ("main", "overlay", "overlay-2", ...).
  virtual std::vector<std::string> window_labels() = 0;
  // Evaluates `script` in the page of the window labelled `label`, without
  // waiting for it; a missing window or a page that fails is passed over.
  virtual void eval_script(std::string_view label, const std::string& script) = 0;
};

}  // namespace velmora
