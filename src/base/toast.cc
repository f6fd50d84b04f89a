/*
 * Converts a Toast to and from its "toast" event payload. Writing gives a bare JSON string when
 * there is no action and an object otherwise. Reading accepts both forms and keeps the text even
 * when the action is malformed.
 */
#include "base/toast.h"

namespace velmora {

namespace {

std::optional<std::string> string_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json toast_payload(const Toast& toast) {
  if (!toast.action) return Json(toast.text);
  return Json{
      {"text", toast.text},
      {"action",
       {{"label", toast.action->label}, {"command", toast.action->command}, {"args", toast.action->args}}}};
}

std::optional<Toast> read_toast(const Json& payload) {
  if (payload.is_string()) return Toast{payload.get<std::string>(), std::nullopt};
  if (!payload.is_object()) return std::nullopt;
  auto text = string_at(payload, "text");
  if (!text) return std::nullopt;
  Toast toast{std::move(*text), std::nullopt};
  const auto action = payload.find("action");
  // A missing action, or one that is not an object, still yields the text-only toast.
  if (action == payload.end() || !action->is_object()) return toast;
  auto label = string_at(*action, "label");
  auto command = string_at(*action, "command");
  // An empty label or command counts as absent, so the toast loses only its action.
  if (!label || label->empty() || !command || command->empty()) return toast;
  const auto args = action->find("args");
  // args that are absent or not an object become an empty object, the same as ToastAction's
  // default.
  toast.action = ToastAction{std::move(*label), std::move(*command),
                             args != action->end() && args->is_object() ? *args : Json::object()};
  return toast;
}

}  // namespace velmora
