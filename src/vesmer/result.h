#pragma once
// A value or the reason there is none. The library's one way to report a
// failure: `Result<T>` carries a T or a failure text; `Result<T, Problem>`
// carries a T or a worded problem; `Result<>` (void) only says whether a step
// worked. Shaped like C++23's std::expected so a later move is a rename.
//
//   Result<std::string> read(...);          // return bytes; or return fail("denied")
//   if (auto r = read(p)) use(*r); else report(r.error());

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesmer {

// The failing side, made with `fail(...)` so the two sides never mix up
// (a Result<std::string> holds text either way).
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}
inline Failure<std::string> fail(const char* error) { return Failure<std::string>{error}; }

template <class T = void, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Failure<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // As std::expected compares: with a value, or with a failure.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result>)
  friend bool operator==(const Result& r, const U& value) {
    return r.has_value() && r.value() == value;
  }
  template <class G>
  friend bool operator==(const Result& r, const Failure<G>& f) {
    return !r.has_value() && r.error() == f.error;
  }

 private:
  std::variant<T, E> v_;
};

// Success or a failure; nothing to carry on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> f) : failed_(true), error_(std::move(f.error)) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

  template <class G>
  friend bool operator==(const Result& r, const Failure<G>& f) {
    return !r.has_value() && r.error() == f.error;
  }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace vesmer
