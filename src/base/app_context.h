// The application in front and its focused edit control, as a dictation sees
// them. The recorder fills them in from the desktop; the text steps read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct AppContext {
  // Lower-cased executable stem, else lower-cased application name, else "unknown".
  // Keys profiles, corrections, vocabulary and history rows.
  std::string app_id;
  // The application name, or app_id when the name is empty.
  std::string app_name;
  // The window title; absent when empty.
  std::optional<std::string> title;

  bool operator==(const AppContext&) const = default;
};

struct FocusedField {
  std::string name;
  std::string help_text;
  std::string automation_id;
  std::string class_name;
  std::string control_type = "edit";
  bool is_password = false;

  bool operator==(const FocusedField&) const = default;
};

// name, help text, automation id and control type, each lower-cased, joined by
// single spaces; empty texts keep their place.
std::string field_descriptor(const FocusedField& field);

// The words of a text, lower-cased: cut at every character that is neither a
// letter nor a digit (spaces, punctuation, '_', '-'), where a lower-case
// letter is followed by an upper-case one ("userAge" gives "user" and "age")
// and between a letter and a digit ("phone2" gives "phone" and "2").
std::vector<std::string> text_words(std::string_view text);
// The words of the name (or its label), help text (or placeholder),
// automation id and control type, in that order.
std::vector<std::string> field_words(const FocusedField& field);

}  // namespace velmora
