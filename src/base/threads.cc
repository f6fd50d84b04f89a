/*
 * Backs VELMORA_CHECK_RUNS_TASKS_HERE: logs the offending member fatally, then aborts.
 */
#include "base/threads.h"

#include <cstdlib>

#include "base/log.h"

namespace velmora {

void abort_called_off_its_thread(const char* member) {
  log_fatal("{} called off its thread", member);
  std::abort();
}

}  // namespace velmora
