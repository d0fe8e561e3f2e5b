// Errors of the embedding library, as values. Nothing in lib/embedding throws across its
// public functions; every failure is an Error with a kind and a text for people.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace embedding {

enum class ErrorKind {
  missing,    // a model file or folder is not there
  io,         // a file is there but cannot be opened, read or mapped
  malformed,  // a file's content breaks its format (JSON, safetensors header, vocabulary)
  mismatch,   // well-formed, but not the model this library runs (names, shapes, dtypes, sizes)
};

struct Error {
  ErrorKind kind = ErrorKind::malformed;
  std::string message;  // names the file concerned, e.g. "model.safetensors: truncated: ..."
};

// A value or the error that prevented it. Reading the wrong alternative is a programming
// error (checked by std::get).
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or the error that stopped an operation.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace embedding
