// The AT-SPI backend of the accessibility helper process (never linked into
// velmora itself: libatspi attaches every application's connection to the
// default main context, so only a process whose one thread runs that context
// can use it safely).
#pragma once

#include <memory>

#include "desktop/accessibility.h"

namespace velmora {

class AtspiHelperReader : public AccessibilityReader {
 public:
  // Asks every application on the desktop not met before for its attributes,
  // as an assistive technology does when it meets one: browsers build the
  // accessibility tree of their windows and pages only once asked so (and
  // join the accessibility bus at all only when they start while the
  // desktop's status says an assistive technology is at work).
  virtual void greet_applications() = 0;
  // While on, greets each application as it joins the desktop, told by the
  // accessibility registry: nothing runs in between.
  virtual void greet_arrivals(bool on) = 0;
};

// Reads on the calling thread, whose default main context must be run between
// reads (focus events arrive through it). Use from that thread only. A reader
// that cannot reach the accessibility bus answers every read with the init
// error.
std::unique_ptr<AtspiHelperReader> make_atspi_reader_on_this_thread();

}  // namespace velmora
