// A value or the system's own error: its text, and what kind of failure it
// is. Errors are values throughout velmora: third-party exceptions are caught
// at the adapter and turned into an Error.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

// What failed, for a caller that acts on it rather than on the text. The
// adapters of the database and the HTTP client say; an error made without
// one is the program's own.
enum class ErrorKind {
  Invalid,      // the input or the request is refused as it is
  NotFound,     // what was asked for is not there
  Conflict,     // it clashes with what is stored (a unique key)
  Unavailable,  // a service or resource is busy, unreachable or was cancelled
  Io,           // reading or writing a file failed
  Internal,     // anything else: a fault of the program or of a library
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
};

// fail("missing field `{}`", key) builds an Error from a format string;
// fail(ErrorKind::Invalid, ...) one of that kind.
template <typename... Args>
Error fail(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}
template <typename... Args>
Error fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...), kind};
}

// An adapter for VELMORA_TRY and VELMORA_ASSIGN_OR_RETURN: the error with
// "context: " before its text, its kind kept. The context is a literal, so
// that it outlives the statement.
struct WithContext {
  std::string_view context;
  Error operator()(Error error) const {
    return Error{fmt::format("{}: {}", context, error.message), error.kind};
  }
};
template <std::size_t N>
WithContext with_context(const char (&context)[N]) {
  return WithContext{std::string_view(context, N - 1)};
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
  ErrorKind error_kind() const {
    assert(!ok());
    return std::get<1>(m_value).kind;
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
  ErrorKind error_kind() const {
    assert(!ok());
    return m_error->kind;
  }
  Error take_error() && {
    assert(!ok());
    return std::move(*m_error);
  }

 private:
  std::optional<Error> m_error;
};

inline Result<void> success() { return {}; }

namespace result_detail {

struct KeepError {
  Error operator()(Error error) const { return error; }
};

// A Result (or, for VELMORA_TRY, a reference to one) and what its error
// becomes when it is returned.
template <typename R, typename Adapter>
struct Attempt {
  R result;
  Adapter adapt;
  Error error() && {
    if constexpr (std::is_reference_v<R>) {
      return adapt(Error{result.error(), result.error_kind()});
    } else {
      return adapt(std::move(result).take_error());
    }
  }
};

// VELMORA_ASSIGN_OR_RETURN's: the Result itself, whose value is moved out.
template <typename R>
Attempt<std::decay_t<R>, KeepError> attempt(R&& result) {
  return {std::forward<R>(result), KeepError{}};
}
template <typename R, typename Adapter>
Attempt<std::decay_t<R>, std::decay_t<Adapter>> attempt(R&& result, Adapter&& adapt) {
  return {std::forward<R>(result), std::forward<Adapter>(adapt)};
}

// VELMORA_TRY's: a Result that is only looked at is not copied.
template <typename R>
Attempt<R, KeepError> check(R&& result) {
  return {std::forward<R>(result), KeepError{}};
}
template <typename R, typename Adapter>
Attempt<R, std::decay_t<Adapter>> check(R&& result, Adapter&& adapt) {
  return {std::forward<R>(result), std::forward<Adapter>(adapt)};
}

}  // namespace result_detail

}  // namespace velmora

// Both take an optional adapter after the expression: a callable from the
// error found to the error returned, such as with_context("save settings").
// An expression whose type has a comma needs no parentheses.

// Returns the error of a Result from the enclosing function: VELMORA_TRY(persist(...));
#define VELMORA_TRY(...)                                                              \
  do {                                                                                \
    auto velmora_try_attempt_ = ::velmora::result_detail::check(__VA_ARGS__);         \
    if (!velmora_try_attempt_.result) return std::move(velmora_try_attempt_).error(); \
  } while (0)

// Moves the value of a Result into `lhs`, or returns its error (a Result<void> takes VELMORA_TRY):
// VELMORA_ASSIGN_OR_RETURN(auto rows, list_rows(db)); VELMORA_ASSIGN_OR_RETURN(m_port, bind());
#define VELMORA_ASSIGN_OR_RETURN(lhs, ...) \
  VELMORA_ASSIGN_OR_RETURN_(VELMORA_RESULT_CONCAT_(velmora_assigned_, __LINE__), lhs, __VA_ARGS__)
#define VELMORA_ASSIGN_OR_RETURN_(tmp, lhs, ...)             \
  auto tmp = ::velmora::result_detail::attempt(__VA_ARGS__); \
  if (!tmp.result) return std::move(tmp).error();            \
  lhs = std::move(*tmp.result)
#define VELMORA_RESULT_CONCAT_(a, b) VELMORA_RESULT_CONCAT_INNER_(a, b)
#define VELMORA_RESULT_CONCAT_INNER_(a, b) a##b
