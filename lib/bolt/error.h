// Errors of the Neo4j client, as values.
//
// Every failure is one of three kinds that callers tell apart:
//   client     - the server refused the request with a Neo.ClientError.* code (bad query,
//                missing procedure, access mode, ...);
//   database   - the server reported any other Neo4j status code (transient, database errors);
//   connection - everything else: unreachable address, TLS, time-out, protocol violation,
//                refused authentication. The text names the address tried.
// The server's own code and message are kept apart from our description.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace bolt {

enum class ErrorKind { client, database, connection };

struct Error {
  ErrorKind kind = ErrorKind::connection;
  std::string code;     // the server's status code ("Neo.ClientError.Statement.SyntaxError"); may be empty
  std::string message;  // the server's message, or our description for connection errors
  std::string address;  // "host:port" the failure concerns; may be empty below the connection layer

  // A failure reported by the server in FAILURE; the kind follows from the code.
  static Error from_server(std::string code, std::string message, std::string address = {});
  // A failure of ours or of the network, never from a server code.
  static Error connection(std::string message, std::string address = {});

  // The text callers show:
  //   server errors: "{code: Neo.ClientError.Statement.SyntaxError} {message: Invalid input ...}"
  //   connection:    the description, which names the address when one is known.
  std::string text() const;

  // Whether a managed transaction may run again after this error: transient errors (except
  // Transaction.Terminated and Transaction.LockClientStopped) and the cluster errors that a
  // routing refresh cures (Cluster.NotALeader, General.ForbiddenOnReadOnlyDatabase).
  bool retryable() const;
};

// A value or the error that prevented it. Accessing the wrong alternative is a programming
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
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or the error that stopped an operation.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace bolt
