// A value or the system's own error text. Errors are values throughout velmora:
// third-party exceptions are caught at the adapter and turned into an Error.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

struct Error {
  std::string message;
};

// fail("missing field `{}`", key) builds an Error from a format string.
template <typename... Args>
Error fail(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_value.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(m_value);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(m_value);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(m_value));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(m_value).message;
  }
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(m_value));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> m_value;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)) {}

  bool ok() const { return !m_error.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(!ok());
    return m_error->message;
  }
  Error take_error() && {
    assert(!ok());
    return std::move(*m_error);
  }

 private:
  std::optional<Error> m_error;
};

inline Result<void> success() { return {}; }

}  // namespace velmora

// Returns the error of a Result from the enclosing function: VELMORA_TRY(persist(...));
#define VELMORA_TRY(...)                                                          \
  do {                                                                            \
    auto velmora_try_result_ = (__VA_ARGS__);                                     \
    if (!velmora_try_result_) return std::move(velmora_try_result_).take_error(); \
  } while (0)

// Moves the value of a Result into `lhs`, or returns its error (a Result<void> takes VELMORA_TRY):
// VELMORA_ASSIGN_OR_RETURN(auto rows, list_rows(db)); VELMORA_ASSIGN_OR_RETURN(m_port, bind());
#define VELMORA_ASSIGN_OR_RETURN(lhs, ...) \
  VELMORA_ASSIGN_OR_RETURN_(VELMORA_RESULT_CONCAT_(velmora_assigned_, __LINE__), lhs, __VA_ARGS__)
#define VELMORA_ASSIGN_OR_RETURN_(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                      \
  if (!tmp) return std::move(tmp).take_error();  \
  lhs = std::move(*tmp)
#define VELMORA_RESULT_CONCAT_(a, b) VELMORA_RESULT_CONCAT_INNER_(a, b)
#define VELMORA_RESULT_CONCAT_INNER_(a, b) a##b
