// Errors of the embedding library, as values. Nothing in lib/embedding throws across its
// public functions; every failure is an Error with a kind and a text for people.
#pragma once

#include <string>

#include "lib/result/result.h"

namespace embedding {

enum class ErrorKind {
  missing,    // a model file or folder is not there
  io,         // a file is there but cannot be opened, read or mapped
  malformed,  // a file's content breaks its format (JSON, safetensors header, vocabulary)
  mismatch,   // well-formed, but not the model this library runs (names, shapes, dtypes, sizes)
  network,    // a download did not complete (no connection, time-out, HTTP error status)
};

struct Error {
  ErrorKind kind = ErrorKind::malformed;
  std::string message;  // names the file concerned, e.g. "model.safetensors: truncated: ..."
};

template <class T>
using Result = result::Result<T, Error>;
using Status = result::Status<Error>;

}  // namespace embedding
