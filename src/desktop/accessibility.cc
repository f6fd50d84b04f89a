/*
 * Turns the raw reads of an AccessibilityReader into the focused field's description and its text,
 * and builds the errors that readers fail with. Text is taken from the first of value, text and
 * legacy value that is not blank, and never from a password control.
 */
#include "desktop/accessibility.h"

#include "base/text.h"

namespace velmora {

namespace {

// Passed as max_text_chars to every text read, bounding the text source.
constexpr std::size_t kMaxTextChars = 10'000;

// A text counts as blank when nothing is left after trim_white_space.
bool is_blank(const std::string& text) { return trim_white_space(text).empty(); }

}  // namespace

Error accessibility_init_error(std::string_view detail) { return fail("AT-SPI init failed: {}", detail); }
Error accessibility_desktop_error(std::string_view detail) {
  return fail("AT-SPI desktop failed: {}", detail);
}
Error accessibility_focus_error(std::string_view detail) {
  return fail("AT-SPI focused element failed: {}", detail);
}

std::optional<FocusedField> focused_field_info(AccessibilityReader& reader) {
  auto element = reader.focused_element_properties();
  // Either no element has the focus or the element is not an edit control; both give none.
  if (!element || !element->is_edit) return std::nullopt;
  FocusedField field;
  field.name = element->name.value_or("");
  field.help_text = element->help_text.value_or("");
  field.automation_id = element->automation_id.value_or("");
  field.class_name = element->class_name.value_or("");
  // A missing control type is reported as "edit", since only edit controls get this far.
  field.control_type = element->control_type.value_or("edit");
  field.is_password = element->is_password.value_or(false);
  return field;
}

Result<FocusedText> read_focused_element_text(AccessibilityReader& reader) {
  VELMORA_ASSIGN_OR_RETURN(auto texts, reader.focused_element_texts(kMaxTextChars));
  // The element is kept even when no text is found, so a caller can still follow the control.
  FocusedText read{.element = std::move(texts.element)};
  // What the user types into a password box is never read.
  if (texts.is_password) return read;
  // The first non-blank source wins and is moved out untrimmed; later sources are not looked at.
  for (auto* source : {&texts.value, &texts.text, &texts.legacy_value}) {
    if (*source && !is_blank(**source)) {
      read.text = std::move(*source);
      break;
    }
  }
  return read;
}

Result<std::optional<std::string>> read_focused_text(AccessibilityReader& reader) {
  VELMORA_ASSIGN_OR_RETURN(auto read, read_focused_element_text(reader));
  return std::move(read.text);
}

}  // namespace velmora
