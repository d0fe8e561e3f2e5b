/*
 * Builds Error values from server FAILURE codes or from connection problems, renders them as the
 * text callers show, and decides which errors a managed transaction may run again after. The kind
 * is derived from the code prefix, and the retry decision compares the code against fixed lists
 * and the transient prefix.
 */
#include "lib/bolt/error.h"

#include <array>
#include <string_view>

namespace bolt {

namespace {

// When text is shorter than prefix, substr returns all of text, which then differs from prefix, so
// the answer is false without reading past the end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Error Error::from_server(std::string code, std::string message, std::string address) {
  Error e;
  // Only the Neo.ClientError. prefix makes a client error; any other code, empty included, gives
  // database.
  e.kind = starts_with(code, "Neo.ClientError.") ? ErrorKind::client : ErrorKind::database;
  e.code = std::move(code);
  e.message = std::move(message);
  e.address = std::move(address);
  return e;
}

Error Error::connection(std::string message, std::string address) {
  Error e;
  e.kind = ErrorKind::connection;
  e.message = std::move(message);
  e.address = std::move(address);
  return e;
}

std::string Error::text() const {
  if (kind == ErrorKind::connection) {
    // A connection error may carry a server code, e.g. a refused LOGON with
    // Neo.ClientError.Security.Unauthorized, which is then appended in parentheses.
    if (code.empty()) return message;
    return message + " (" + code + ")";
  }
  return "{code: " + code + "} {message: " + message + "}";
}

bool Error::retryable() const {
  static constexpr std::array<std::string_view, 2> kNotRetried = {
      "Neo.TransientError.Transaction.Terminated",
      "Neo.TransientError.Transaction.LockClientStopped"};
  static constexpr std::array<std::string_view, 2> kRoutingCured = {
      "Neo.ClientError.Cluster.NotALeader",
      "Neo.ClientError.General.ForbiddenOnReadOnlyDatabase"};
  // The routing-cured codes are ClientError codes, so they must be matched before the
  // transient-prefix test, which would reject them.
  for (auto c : kRoutingCured)
    if (code == c) return true;
  if (!starts_with(code, "Neo.TransientError.")) return false;
  for (auto c : kNotRetried)
    if (code == c) return false;
  return true;
}

}  // namespace bolt
