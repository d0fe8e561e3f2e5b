#include "lib/fs/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace fsutil {
namespace {

namespace stdfs = std::filesystem;

// Python's repr() of a path text for the common case: single quotes, or double quotes when
// the text holds a single quote and no double quote; backslashes doubled.
std::string quoted_path(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

// The final target of a chain of symbolic links (the path itself when it is none).
// A dangling link yields the path it points to, so that writing creates it.
Status resolve_links(const stdfs::path& path, stdfs::path& out) {
  stdfs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        out = current;
        return {};
      }
      return make_error(errno, path);
    }
    if (!S_ISLNK(st.st_mode)) {
      out = current;
      return {};
    }
    std::string buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) return make_error(errno, path);
    buffer.resize(static_cast<std::size_t>(n));
    stdfs::path target(buffer);
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return make_error(ELOOP, path);
}

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<std::uint64_t>(::getpid()) << 32)};
  const std::uint64_t value = rng() ^ counter.fetch_add(1);
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  std::uint64_t v = value;
  for (int i = 0; i < 10; ++i) {
    out += kDigits[v % 36];
    v /= 36;
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string errno_text(int code, const stdfs::path& path) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " +
         quoted_path(path.string());
}

Error make_error(int code, const stdfs::path& path) {
  return Error{std::error_code(code, std::system_category()), errno_text(code, path)};
}

Status write_file_atomic(const stdfs::path& path, std::string_view bytes, Durability durability) {
  stdfs::path target;
  if (Status s = resolve_links(path, target); !s) return s;

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return make_error(EISDIR, path);

  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  stdfs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / ("." + target.filename().string() + ".tmp-" + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return make_error(errno, path);
  }
  if (fd < 0) return make_error(EEXIST, path);

  auto fail = [&](int code) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return make_error(code, path);
  };
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (durability == Durability::flushed && ::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  if (durability == Durability::flushed) {
    // The rename itself is made durable by flushing the directory; a failure here leaves
    // the new content in place, so it is not reported.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

std::optional<FileLock> FileLock::acquire(const stdfs::path& path,
                                          std::chrono::milliseconds timeout, Error* error) {
  auto failed = [&](int code) -> std::optional<FileLock> {
    if (error != nullptr) *error = make_error(code, path);
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) {
      ::close(fd);
      return failed(code);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return failed(ETIMEDOUT);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace fsutil
