// Values or errors, for libraries that report failure as a value and never throw across
// their public functions. Each library names its own Error type and takes these as
//   template <class T> using Result = result::Result<T, Error>;
//   using Status = result::Status<Error>;
#pragma once

#include <utility>
#include <variant>

namespace result {

// A value or the error that prevented it. Reading the wrong alternative is a programming
// error (checked by std::get).
template <class T, class E>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success, or the error that stopped an operation. On success error() is an empty E.
template <class E>
class Status {
 public:
  Status() = default;
  Status(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace result
