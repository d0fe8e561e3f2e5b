/*
 * Implements the POSIX side of the fsutil declarations: whole-file replacement, bounded reads, a
 * directory handle whose operations all work through its open descriptor, and flock-based locks.
 * The free write_file_atomic resolves a link chain with resolve_links, opens the final target's
 * parent as a Dir and hands the work to Dir::write_file_atomic, which writes a temporary file and
 * renames it over the name. Both read_file functions pass through read_regular, which checks the
 * file's type and claimed size before read_bounded enforces the bound on the bytes actually read.
 * Errors about a path go through make_error, directly or through Dir::error_at, so their texts
 * share one form. Both FileLock::acquire overloads share lock_descriptor for the polling wait.
 */
#include "lib/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "lib/text/python_text.h"

namespace fsutil {
namespace {

namespace stdfs = std::filesystem;

// The final target of a chain of symbolic links (the path itself when it is none).
// A dangling link yields the path it points to, so that writing creates it.
Status resolve_links(const stdfs::path& path, stdfs::path& out) {
  // Follows at most 40 links and then reports ELOOP, so a link that points to itself ends in an
  // error instead of looping forever.
  stdfs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A missing entry ends the walk with that entry as the result. For a dangling link this is its
    // target, which the write then creates. A missing parent directory is left for Dir::open to
    // report as ENOENT. Any other lstat error is reported against the caller's path, not against
    // the link being examined.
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
    // Room for the link text is taken from the size lstat reported, or 255 bytes when that size is
    // 0, plus one byte.
    std::string buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) return make_error(errno, path);
    buffer.resize(static_cast<std::size_t>(n));
    stdfs::path target(buffer);
    // A relative link target is resolved against the directory that holds the link, not the
    // working directory: a link in /d whose text is "real/x" continues at /d/real/x.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return make_error(ELOOP, path);
}

// Produces ten base-36 digits, least significant first: a value of 37 gives "11" followed by eight
// "0". Each thread has its own generator, seeded from random_device mixed with the process id in
// the high 32 bits. A process-wide counter is XORed into every value, so values drawn by different
// calls vary further.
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

// Writes until every byte is out, resuming after a short write and retrying EINTR. On any other
// failure it returns false and leaves errno set, which callers read to build the error.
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

// text::quoted writes the path in the form the ErrnoText test checks, so a name with quotes, line
// breaks or control characters stays on one line.
std::string errno_text(int code, const stdfs::path& path) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " +
         text::quoted(path.string());
}

// Keeps both the numeric code, in the system category so that it compares with errno values, and
// the finished text.
Error make_error(int code, const stdfs::path& path) {
  return Error{std::error_code(code, std::system_category()), errno_text(code, path)};
}

Status write_file_atomic(const stdfs::path& path, std::string_view bytes, Durability durability) {
  stdfs::path target;
  // Resolving first places the temporary file beside the final target, so the rename happens
  // inside one directory and replaces that target while every link in the chain stays a link.
  if (Status s = resolve_links(path, target); !s) return s;
  // A bare file name has no parent path, so "." stands for the working directory.
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  Error error;
  std::optional<Dir> parent = Dir::open(dir, &error);
  // Errors from opening the directory and from the write are rebuilt with the caller's path. For
  // example, with "nope" missing, the ENOENT from opening "nope" is reported as being about
  // "nope/a.json".
  if (!parent) return make_error(error.code.value(), path);
  Status s = parent->write_file_atomic(target.filename().string(), bytes, durability);
  if (!s) return make_error(s.error().code.value(), path);
  return {};
}

std::optional<Dir> Dir::open(const stdfs::path& path, Error* error) {
  // No O_NOFOLLOW here, so links on the way are followed. O_DIRECTORY makes anything other than a
  // directory fail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = make_error(errno, path);
    return std::nullopt;
  }
  return Dir(fd, path);
}

// Closes the descriptor already held before taking the other's. The moved-from Dir is left with
// -1, so its destructor closes nothing. The self-check keeps a self-move from closing the
// descriptor that is kept.
Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// Error texts name the entry as path_ / name, that is, the path this Dir was opened with, joined
// with the entry.
Error Dir::error_at(int code, std::string_view name) const { return make_error(code, path_ / std::string(name)); }

// AT_SYMLINK_NOFOLLOW reports a link as itself. Any fstatat failure, not only a missing entry,
// gives kind missing with size and mode 0. The mode keeps the permission bits plus setuid, setgid
// and sticky (07777). The size is filled in only for a regular file.
EntryInfo Dir::stat(std::string_view name) const {
  const std::string n(name);
  struct stat st {};
  EntryInfo info;
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return info;
  info.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::link;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::directory;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::file;
    info.size = static_cast<std::uint64_t>(st.st_size);
  } else {
    info.kind = EntryKind::other;
  }
  return info;
}

std::optional<Dir> Dir::open_dir(std::string_view name, Error* error) const {
  const std::string n(name);
  // O_NOFOLLOW refuses a link at the name instead of opening the directory it points to.
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link at the name fails with ENOTDIR under O_DIRECTORY on some systems; say ELOOP.
    int code = errno;
    // The extra stat runs only on the failure path, and it changes ENOTDIR to ELOOP only when the
    // entry really is a link, such as a link to a directory.
    if (code == ENOTDIR && stat(name).kind == EntryKind::link) code = ELOOP;
    if (error != nullptr) *error = error_at(code, name);
    return std::nullopt;
  }
  return Dir(fd, path_ / n);
}

std::optional<Dir> Dir::make_dir(std::string_view name, Error* error) const {
  const std::string n(name);
  // EEXIST is not treated as an error, so an existing entry of any kind falls through to open_dir.
  // That turns a link into ELOOP and a regular file into ENOTDIR.
  if (::mkdirat(fd_, n.c_str(), 0777) != 0 && errno != EEXIST) {
    if (error != nullptr) *error = error_at(errno, name);
    return std::nullopt;
  }
  return open_dir(name, error);
}

namespace {

// The regular file open at `fd` read whole into `out`: 0, or EISDIR / EINVAL for what is not a
// regular file, EFBIG for one of more than `max_bytes`, or the read's errno. Closes `fd`.
int read_regular(int fd, std::string& out, std::size_t max_bytes) {
  struct stat st {};
  int code = 0;
  // After a failed fstat, st stays zeroed and is not a directory, so that case also yields EINVAL.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    code = EFBIG;
  } else {
    // Clearing out makes both read_file functions replace the caller's string, while read_bounded
    // on its own appends to it.
    out.clear();
    code = read_bounded(fd, out, max_bytes);
  }
  ::close(fd);
  return code;
}

}  // namespace

int read_bounded(int fd, std::string& out, std::size_t max_bytes) {
  // The bound counts from the current end of out: with out = "pre" and max_bytes 3, the limit is
  // 6.
  const std::size_t limit = out.size() + max_bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    // Continuing that example: a read of "abcd" brings got 4 against room 3, so "abc" is appended
    // and EFBIG is returned. A read of exactly "abc" leaves room 0, and the next read returning 0
    // ends with success.
    const std::size_t room = limit - out.size();
    if (static_cast<std::size_t>(got) > room) {  // more than the bound, or grew while being read
      out.append(buffer, room);
      return EFBIG;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

Status read_file(const stdfs::path& path, std::string& out, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and read_regular then rejects
  // it as EINVAL before any read. For a regular file the flag has no effect on reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_error(errno, path);
  if (const int code = read_regular(fd, out, max_bytes)) return make_error(code, path);
  return {};
}

Status Dir::read_file(std::string_view name, std::string& out, std::size_t max_bytes) const {
  const std::string n(name);
  // O_NOFOLLOW makes a link at the name fail with ELOOP instead of reading its target.
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return error_at(errno, name);
  if (const int code = read_regular(fd, out, max_bytes)) return error_at(code, name);
  return {};
}

Status Dir::write_file_atomic(std::string_view name, std::string_view bytes, Durability durability) const {
  const std::string n(name);
  // The entry is inspected before anything is created. A directory is refused with EISDIR, and a
  // regular file's mode is later copied onto the replacement.
  const EntryInfo existing = stat(name);
  if (existing.kind == EntryKind::directory) return error_at(EISDIR, name);

  std::string temp;
  int fd = -1;
  // The temporary name is hidden and sits beside the target, for example ".a.json.tmp-" followed
  // by ten characters. O_EXCL with O_NOFOLLOW never reuses or follows an existing entry, so a name
  // collision just draws a new suffix, for up to 100 tries before EEXIST.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = "." + n + ".tmp-" + random_suffix();
    fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return error_at(errno, name);
  }
  if (fd < 0) return error_at(EEXIST, name);

  // Handles every failure once the temporary file exists: it closes the file if still open and
  // removes it, so the target is unchanged and no temporary file is left behind.
  auto fail = [&](int code) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(fd_, temp.c_str(), 0);
    return error_at(code, name);
  };
  // Only an existing regular file passes on its mode. For a new name or a link, the file keeps the
  // 0666 less the umask it was created with.
  if (existing.kind == EntryKind::file && ::fchmod(fd, existing.mode) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (durability == Durability::flushed && ::fsync(fd) != 0) return fail(errno);
  // close can report a write error the system deferred, so its result is checked. fd is cleared
  // before the check so that fail does not close it a second time.
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  // rename never follows a link at the new name: a link there is replaced itself.
  if (::renameat(fd_, temp.c_str(), fd_, n.c_str()) != 0) return fail(errno);
  // The rename itself is made durable by flushing the directory; a failure here leaves the
  // new content in place, so it is not reported.
  if (durability == Durability::flushed) ::fsync(fd_);
  return {};
}

Status Dir::overwrite_in_place(std::string_view name, std::string_view bytes) const {
  const std::string n(name);
  // O_WRONLY without O_TRUNC keeps the old length. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps
  // a FIFO from blocking the open.
  const int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return error_at(errno, name);
  struct stat st {};
  int code = 0;
  if (::fstat(fd, &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    code = EINVAL;
  } else if (static_cast<std::uint64_t>(st.st_size) < bytes.size()) {
    code = ENOSPC;
  } else {
    // The text is padded with blanks to the file's current size and written at offset 0 in one
    // pwrite, so no block past the old end is needed: a 12-byte file given "{}" ends up holding
    // "{}" and ten blanks. Text longer than the file gets ENOSPC before anything is written, and a
    // short write is also reported as ENOSPC.
    std::string padded(bytes);
    padded.resize(static_cast<std::size_t>(st.st_size), ' ');
    const ssize_t n_written = ::pwrite(fd, padded.data(), padded.size(), 0);
    if (n_written < 0) code = errno;
    else if (static_cast<std::size_t>(n_written) != padded.size()) code = ENOSPC;
  }
  ::close(fd);
  if (code != 0) return error_at(code, name);
  return {};
}

Status Dir::create_file(std::string_view name) const {
  const std::string n(name);
  // O_CREAT with O_EXCL fails on any existing entry, a dangling link included. That EEXIST counts
  // as success, so an existing entry is never replaced.
  const int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? Status{} : Status(error_at(errno, name));
  ::close(fd);
  return {};
}

Status Dir::remove_file(std::string_view name) const {
  const std::string n(name);
  // With flag 0, unlinkat removes a file or a link at the name, never a directory.
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return error_at(errno, name);
  return {};
}

Status Dir::remove_dir(std::string_view name) const {
  const std::string n(name);
  // AT_REMOVEDIR removes only an empty directory. A link at the name fails with ENOTDIR rather
  // than removing what it points to.
  if (::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0) return error_at(errno, name);
  return {};
}

Status Dir::list(std::vector<std::string>& names) const {
  // A second descriptor, so the reading position of this one is left alone.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error(errno, path_);
  // On success fdopendir takes over fd, so closedir below closes it. Only when fdopendir fails is
  // fd closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int code = errno;
    ::close(fd);
    return make_error(code, path_);
  }
  names.clear();
  // readdir returns null both at the end and on an error, so errno is cleared first and read after
  // the loop to tell the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return make_error(code, path_);
  return {};
}

namespace {

// Takes the flock on `fd` within `timeout` (polling), or closes it and fails.
std::optional<int> lock_descriptor(int fd, std::chrono::milliseconds timeout, int& code) {
  // Polls without blocking, pausing 1, 2, 4, 8 and 16 ms and then 20 ms each time, until the
  // deadline. A timeout of 0 makes a single attempt. EINTR retries at once. EWOULDBLOCK past the
  // deadline becomes ETIMEDOUT, and any other error is returned as it is. On every failure fd is
  // closed, so the caller must not close it again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      if (code == EWOULDBLOCK) code = ETIMEDOUT;
      ::close(fd);
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<FileLock> FileLock::acquire(const stdfs::path& path,
                                          std::chrono::milliseconds timeout, Error* error) {
  // Links on the way are followed, and a missing file is created as 0666 less the umask. O_RDWR
  // gives the descriptor the write access that write_note's pwrite needs.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // code carries either the open's errno or lock_descriptor's code into the single error built
  // below.
  int code = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (std::optional<int> held = lock_descriptor(fd, timeout, code)) return FileLock(*held);
  }
  if (error != nullptr) *error = make_error(code, path);
  return std::nullopt;
}

std::optional<FileLock> FileLock::acquire(const Dir& dir, std::string_view name,
                                          std::chrono::milliseconds timeout, Error* error) {
  const std::string n(name);
  // O_NOFOLLOW makes a link at the name fail with ELOOP before any lock is tried.
  const int fd = ::openat(dir.fd(), n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  int code = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (std::optional<int> held = lock_descriptor(fd, timeout, code)) return FileLock(*held);
  }
  if (error != nullptr) *error = make_error(code, dir.path() / n);
  return std::nullopt;
}

// Reads at most 256 bytes from offset 0, so a longer note comes back cut short. A read error and
// an empty file both give an empty string.
std::string FileLock::read_note() const {
  char buffer[256];
  const ssize_t n = ::pread(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

Status FileLock::write_note(std::string_view note) const {
  // The new note is written over the old one and the file then cut to its length, so that a
  // holder killed in between leaves a note that is not empty whenever either note was not:
  // an operation under way is never lost from view.
  std::size_t done = 0;
  while (done < note.size()) {
    // Each pwrite continues at the offset reached so far, so a short write resumes where it
    // stopped. EINTR is retried.
    const ssize_t n = ::pwrite(fd_, note.data() + done, note.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Errors here carry only the strerror text, not the errno_text form with a path.
      return Error{std::error_code(errno, std::system_category()), std::strerror(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd_, static_cast<off_t>(note.size())) != 0) {
    return Error{std::error_code(errno, std::system_category()), std::strerror(errno)};
  }
  return {};
}

// As with Dir, closing the held descriptor releases its lock before the other's descriptor is
// taken over. The moved-from lock is left holding -1.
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
