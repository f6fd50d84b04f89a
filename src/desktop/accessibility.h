// The focused control, as the accessibility layer describes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_context.h"
#include "base/result.h"

namespace velmora {

// The focused element's properties as the accessibility layer reports them;
// none where a property could not be read.
struct FocusedElementProperties {
  // A text-editing control: a single- or multi-line edit or a password box.
  bool is_edit = false;
  std::optional<std::string> name;
  std::optional<std::string> help_text;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<std::string> control_type;
  std::optional<bool> is_password;
};

// The focused element's text, by the three sources tried in order; none where
// the element does not offer one. A password control reports no texts.
struct FocusedElementTexts {
  bool is_password = false;
  std::optional<std::string> value;
  std::optional<std::string> text;  // at most the requested number of characters
  std::optional<std::string> legacy_value;
  // Which element the texts are of, the same text for as long as that
  // element lives; none where the backend cannot tell elements apart.
  std::optional<std::string> element;
};

// What the focused text control says is selected in it.
struct FocusedSelection {
  // The control's process; 0 when the accessibility layer does not tell.
  std::int64_t pid = 0;
  // None: nothing is selected.
  std::optional<std::string> text;
};

// Reads of the focused element, made on one thread of the backend's own and
// awaited. Safe to use from any thread.
class AccessibilityReader {
 public:
  virtual ~AccessibilityReader() = default;
  // None when no element has the focus or the accessibility layer cannot be reached.
  virtual std::optional<FocusedElementProperties> focused_element_properties() = 0;
  // Fails with one of the accessibility errors below.
  virtual Result<FocusedElementTexts> focused_element_texts(std::size_t max_text_chars) = 0;
  // None when the focused element cannot tell: none has the focus, it is
  // neither an edit control nor a document, its selection is not one run of
  // its own plain text (several runs, embedded objects), or it is a document
  // with nothing selected (which a document does not tell reliably). A
  // longer selection is told cut to a helper's text. A password control
  // tells of no selection.
  virtual std::optional<FocusedSelection> focused_element_selection() { return std::nullopt; }
};

Error accessibility_init_error(std::string_view detail);
Error accessibility_desktop_error(std::string_view detail);
Error accessibility_focus_error(std::string_view detail);

// A caller waits this long at most for a read, even for a hung application.
constexpr std::chrono::milliseconds kAnswerTime{3000};

struct AccessibilityClientOptions {
  // Asked before every read: whether form-aware dictation is on, so that the
  // helper tells the desktop an assistive technology is at work (browsers
  // expose their pages only then). None: never.
  std::function<bool()> announce;
  // Passed to the helper after its own arguments (for test helpers).
  std::vector<std::string> extra_args;
};

// AT-SPI2 through the accessibility helper process (velmora-a11y-helper at
// `helper`), which is started at once, on a thread of the client's own,
// and again after it was lost: a read it did not answer in time, its death
// or a broken pipe fails that read and ends that helper.
std::unique_ptr<AccessibilityReader> make_accessibility_client(std::filesystem::path helper,
                                                               AccessibilityClientOptions options = {});

// velmora-a11y-helper in the folder of the running program.
std::filesystem::path accessibility_helper_beside_program();

// The focused control when it is an edit control, else none.
std::optional<FocusedField> focused_field_info(AccessibilityReader& reader);

// The focused control's text: the first source whose text is not blank,
// returned untrimmed; none when no source gives one, and always none for a
// password control.
Result<std::optional<std::string>> read_focused_text(AccessibilityReader& reader);

// read_focused_text's text, and the element it is of (also when it has no
// text), for a reader that follows one control from read to read.
struct FocusedText {
  std::optional<std::string> text;
  std::optional<std::string> element;
};
Result<FocusedText> read_focused_element_text(AccessibilityReader& reader);

}  // namespace velmora
