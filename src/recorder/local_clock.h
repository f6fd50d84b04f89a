// The system's wall clock in the user's time zone and a read-only view of the
// text clipboard, for the placeholders of dynamic snippets.
#pragma once

#include "desktop/text_clipboard.h"
#include "spoken/placeholders.h"

namespace velmora {

// localtime_r of the system clock. Safe from any thread.
class SystemLocalClock final : public LocalClock {
 public:
  LocalDateTime now() const override;
};

// The clipboard's text; none when it holds no text or cannot be read.
class TextClipboardReader final : public ClipboardReader {
 public:
  explicit TextClipboardReader(TextClipboard& clipboard) : m_clipboard(clipboard) {}
  std::optional<std::string> read_text() const override;

 private:
  TextClipboard& m_clipboard;
};

}  // namespace velmora
