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

#include "lib/result/result.h"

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

template <class T>
using Result = result::Result<T, Error>;
using Status = result::Status<Error>;

}  // namespace bolt
