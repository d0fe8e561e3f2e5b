// Whole-file replacement and advisory file locks, for the files that users and the host rely on,
// and Dir, an open directory whose operations never follow a symbolic link at the entry they
// name, for work inside folders that others may have planted links in.
//
// Errors are values: an Error holds the operating system's code and a text in the form
// Python's OSError shows ("[Errno 13] Permission denied: '/x/y'"), so callers can pass the
// text on unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/result/result.h"

namespace fsutil {

struct Error {
  std::error_code code;
  std::string message;  // "[Errno {n}] {reason}: '{path}'"
};

using Status = result::Status<Error>;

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
// This is the rule for files a user names or keeps as a link on purpose (settings files).
// A new file gets mode 0666 less the umask; an existing file keeps its mode. The parent
// directory must exist. On failure the target is unchanged and the temporary file removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         Durability durability = Durability::flushed);

// The one bounded whole-file read. Appends the rest of the file open at `fd` to `out`, at most
// `max_bytes` of it: 0 at its end, EFBIG when it holds more (`out` then ends with its first
// `max_bytes`), else the read's errno (`out` keeps what was read before). EINTR is retried.
int read_bounded(int fd, std::string& out, std::size_t max_bytes);

// Reads the regular file at `path` whole into `out`, links on the way followed, opened without
// blocking (a FIFO planted at the name never stalls the caller): EISDIR for a directory, EINVAL
// for anything else that is not a regular file, EFBIG when it holds more than `max_bytes`.
Status read_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes);

// What an entry of a directory is, seen without following a symbolic link.
enum class EntryKind { missing, file, directory, link, other };

struct EntryInfo {
  EntryKind kind = EntryKind::missing;
  std::uint64_t size = 0;  // bytes, for a regular file
  unsigned mode = 0;       // permission bits
};

// An open directory, for work inside a folder that others may have planted links in.
// Every operation names an entry directly inside the directory (one path component) and
// never follows a symbolic link at that name: opening or reading a link fails with ELOOP,
// replacing or removing one replaces or removes the link itself, never its target. Because
// each step is relative to the open descriptor, a link swapped in between a check and the
// next step cannot redirect it. Error texts name `path() / name`. Move-only.
class Dir {
 public:
  // Opens the directory at `path`; links on the way to it are followed, since the caller
  // names it.
  static std::optional<Dir> open(const std::filesystem::path& path, Error* error = nullptr);

  Dir(Dir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // The entry `name`; kind `missing` when there is none (or it cannot be seen).
  EntryInfo stat(std::string_view name) const;
  // Opens the subdirectory `name`: ELOOP when it is a symbolic link, ENOTDIR when it is
  // something else, ENOENT when it is missing.
  std::optional<Dir> open_dir(std::string_view name, Error* error = nullptr) const;
  // Creates the subdirectory `name` (mode 0777 less the umask) when missing, then opens it
  // as open_dir does.
  std::optional<Dir> make_dir(std::string_view name, Error* error = nullptr) const;
  // Reads the regular file `name` whole: ELOOP for a link, EFBIG when it holds more than
  // `max_bytes`.
  Status read_file(std::string_view name, std::string& out, std::size_t max_bytes) const;
  // Replaces `name` with `bytes` as write_file_atomic does, except that an entry `name`
  // that is a symbolic link is itself replaced by the new file (its target stays untouched).
  Status write_file_atomic(std::string_view name, std::string_view bytes,
                           Durability durability = Durability::flushed) const;
  // For a full disk, where a replacement cannot be written: overwrites the regular file
  // `name` from its start with `bytes` followed by blanks up to its old length, in one
  // write, so that no new space is needed. Only for text in which trailing blanks mean
  // nothing (JSON). ENOSPC when `bytes` is longer than the file.
  Status overwrite_in_place(std::string_view name, std::string_view bytes) const;
  // Creates the empty file `name` when no entry of that name exists.
  Status create_file(std::string_view name) const;
  // Removes the entry `name` (a file or a link, never a link's target).
  Status remove_file(std::string_view name) const;
  // Removes the empty subdirectory `name`; ENOTDIR for a link, ENOTEMPTY when not empty.
  Status remove_dir(std::string_view name) const;
  // The names of the entries in the directory ("." and ".." left out), in directory order.
  Status list(std::vector<std::string>& names) const;

 private:
  Dir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Error error_at(int code, std::string_view name) const;
  int fd_ = -1;
  std::filesystem::path path_;
};

// An exclusive advisory lock (flock) on a file, held while the object lives. The file is
// created when missing and never removed (removing it would let two processes lock two
// different files of the same name). The lock is released when the object is destroyed or
// the process ends, so a crashed holder never leaves it stuck. Move-only.
class FileLock {
 public:
  // Waits until the lock is free or `timeout` has passed (polling), then fails with ETIMEDOUT.
  static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout, Error* error = nullptr);
  // The same for the file `name` in `dir`, which is never a symbolic link (ELOOP).
  static std::optional<FileLock> acquire(const Dir& dir, std::string_view name,
                                         std::chrono::milliseconds timeout, Error* error = nullptr);

  // A short note kept in the lock file for the next holder (for example that an operation
  // is under way). The note survives a holder that crashed.
  std::string read_note() const;
  Status write_note(std::string_view note) const;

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
