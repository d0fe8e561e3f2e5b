// Whole-file replacement and advisory file locks, for the files that users and the host rely on.
//
// Errors are values: an Error holds the operating system's code and a text in the form
// Python's OSError shows ("[Errno 13] Permission denied: '/x/y'"), so callers can pass the
// text on unchanged.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fsutil {

struct Error {
  std::error_code code;
  std::string message;  // "[Errno {n}] {reason}: '{path}'"
};

// Success, or the error that stopped the operation.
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

// The text of an OS error about a path: "[Errno {code}] {strerror}: '{path}'".
std::string errno_text(int code, const std::filesystem::path& path);
Error make_error(int code, const std::filesystem::path& path);

// Whether the new content is flushed to the device before it replaces the old one.
enum class Durability {
  // fsync the file before the rename and the directory after it: after a crash the target
  // holds either the old or the new content, never a mix or nothing.
  flushed,
  // Rename without fsync: readers never see a partial file, but a crash may lose the write.
  // For files that are rebuilt anyway.
  unflushed,
};

// Replaces the content of `path` with `bytes` as one step: the bytes go to a temporary file
// beside the final target, which is then renamed over it. When `path` is a symbolic link,
// the link is followed (through any chain) and its final target is replaced; the link stays.
// A new file gets mode 0666 less the umask; an existing file keeps its mode. The parent
// directory must exist. On failure the target is unchanged and the temporary file removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         Durability durability = Durability::flushed);

// An exclusive advisory lock (flock) on a file, held while the object lives. The file is
// created when missing and never removed (removing it would let two processes lock two
// different files of the same name). The lock is released when the object is destroyed or
// the process ends, so a crashed holder never leaves it stuck. Move-only.
class FileLock {
 public:
  // Waits until the lock is free or `timeout` has passed (polling), then fails with ETIMEDOUT.
  static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout, Error* error = nullptr);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace fsutil
