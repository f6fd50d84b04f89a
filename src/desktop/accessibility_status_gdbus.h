// The accessibility bus's status on the session bus (org.a11y.Status), as
// screen readers set it: browsers build the accessibility tree of their pages
// only for a desktop whose status says an assistive technology is at work.
// Used by the accessibility helper process, on its main thread.
#pragma once

#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace velmora {

class AccessibilityStatus {
 public:
  AccessibilityStatus() = default;
  // Puts back every property this object changed.
  ~AccessibilityStatus();
  AccessibilityStatus(const AccessibilityStatus&) = delete;
  AccessibilityStatus& operator=(const AccessibilityStatus&) = delete;

  // Takes over `inherited` (properties a lost predecessor changed and that
  // are still on), then announces (turns on the properties that are off) or
  // withdraws (puts back what it turned on). Answers the properties it will
  // put back.
  const std::vector<std::string>& apply(bool announce, const std::vector<std::string>& inherited);

 private:
  std::vector<std::string> m_changed;
  GDBusConnection* m_bus = nullptr;
  bool m_warned = false;
};

}  // namespace velmora
