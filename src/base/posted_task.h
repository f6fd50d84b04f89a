// What a runner (the runtime, a strand, a service thread, a task queue, the
// shell's main loop, a long task) accepts: a task that says how it reaches
// the object it works for. It is one of three forms, and the compiler refuses
// anything else, a bare lambda or a std::function among them:
//
//   m_token.bind([this] { ... })      bound to the owner's OwnerToken: run
//                                     only while the owner is there
//   unretained(this, [this] { ... })  the owner captured raw (a pointer or
//                                     references), safe because nothing can
//                                     run the task once the owner is gone: the
//                                     runner is the owner, or one of its
//                                     members that ends before the others go,
//                                     or a runner that ends before the owner
//   detached([v = ...] { ... })       reaches no owner: it holds values and
//                                     shared pointers only
//
// The compiler cannot read a lambda's captures, so the form is what a reader
// (and a review) checks against them: a `this`, a raw pointer or a reference
// belongs in one of the first two.
#pragma once

#include <cassert>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/owner_token.h"

namespace velmora {

// The callable inside a form; the forms differ in what they say of it.
template <typename F>
class FormedTask {
 public:
  template <typename... Args>
  decltype(auto) operator()(Args&&... args) {
    return m_task(std::forward<Args>(args)...);
  }

 protected:
  explicit FormedTask(F task) : m_task(std::move(task)) {}

 private:
  F m_task;
};

// A task that captures `owner` raw. Debug builds check that one is named.
template <typename F>
class Unretained : public FormedTask<F> {
 public:
  Unretained([[maybe_unused]] const void* owner, F task) : FormedTask<F>(std::move(task)) {
    assert(owner != nullptr && "unretained() names the owner its task captures");
  }
};

template <typename F>
Unretained<F> unretained(const void* owner, F task) {
  return Unretained<F>(owner, std::move(task));
}

// The task reaches no owner: what it captures are values and shared pointers.
template <typename F>
class Detached : public FormedTask<F> {
 public:
  explicit Detached(F task) : FormedTask<F>(std::move(task)) {}
};

template <typename F>
Detached<F> detached(F task) {
  return Detached<F>(std::move(task));
}

template <typename T>
struct IsPostedForm : std::false_type {};
template <typename F>
struct IsPostedForm<OwnerToken::Bound<F>> : std::true_type {};
template <typename F>
struct IsPostedForm<Unretained<F>> : std::true_type {};
template <typename F>
struct IsPostedForm<Detached<F>> : std::true_type {};
template <typename T>
inline constexpr bool is_posted_form_v = IsPostedForm<T>::value;

template <typename>
inline constexpr bool refused_posting = false;

#define VELMORA_POSTING_RULE                                                                          \
  "a posted task must say how it reaches its owner: bind it to the owner's token (token.bind), wrap " \
  "it in unretained(owner, ...), or mark it detached(...) when it holds only values and shared pointers"

template <typename Signature>
class Posted;

// A task in one of the three forms, with the signature the runner calls it by.
template <typename R, typename... Args>
class Posted<R(Args...)> {
 public:
  Posted() = default;
  template <typename F>
  Posted(OwnerToken::Bound<F> task) : m_run(std::move(task)) {}
  template <typename F>
  Posted(Unretained<F> task) : m_run(std::move(task)) {}
  template <typename F>
  Posted(Detached<F> task) : m_run(std::move(task)) {}
  // Anything else is refused where it is posted.
  template <typename F>
  requires(!is_posted_form_v<F> && !std::is_same_v<F, Posted>) Posted(F) {
    static_assert(refused_posting<F>, VELMORA_POSTING_RULE);
  }

  explicit operator bool() const { return static_cast<bool>(m_run); }
  R operator()(Args... args) const { return m_run(std::forward<Args>(args)...); }

 private:
  std::function<R(Args...)> m_run;
};

using PostedTask = Posted<void()>;

}  // namespace velmora
