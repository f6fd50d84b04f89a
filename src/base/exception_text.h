// The text of a caught exception, for logging a task that threw.
#pragma once

#include <exception>
#include <string>

namespace velmora {

inline std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace velmora
