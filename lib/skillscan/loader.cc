// Reads a skill folder within bounds. Every entry is opened relative to its directory's
// descriptor with O_NOFOLLOW, so neither a symbolic link nor a link swapped in during the walk
// is ever followed; FIFOs and devices are opened non-blocking and skipped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/skillscan/normalize.h"
#include "lib/skillscan/scanner.h"

namespace skillscan {
namespace {

// Owns one descriptor and closes it when destroyed unless release() has handed it on; copying is
// deleted so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up and leaves -1 behind, so the destructor then closes nothing;
  // load_skill uses this to pass the root to walk, which closes it itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The lowercased text after the last dot, or empty when there is no dot or the only dot leads the
// name: "Run.PY" gives "py", "a.tar.gz" gives "gz" and ".bashrc" gives nothing.
std::string extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Content beats the name: bytes that look binary make the file binary whatever its extension. Then
// a known extension decides, and only an unknown one falls back to the first line's interpreter,
// else plain text.
FileKind kind_of(const std::string& name, std::string_view bytes) {
  const std::string ext = extension(name);
  if (detail::looks_binary(bytes)) return FileKind::binary;
  if (ext == "md" || ext == "markdown" || ext == "mdx") return FileKind::markdown;
  if (ext == "py" || ext == "pyw") return FileKind::python;
  if (ext == "sh" || ext == "bash" || ext == "zsh" || ext == "ksh") return FileKind::shell;
  if (ext == "js" || ext == "mjs" || ext == "cjs" || ext == "jsx" || ext == "ts" || ext == "tsx" ||
      ext == "mts" || ext == "cts")
    return FileKind::javascript;
  static const char* const kCode[] = {"rb", "go", "pl", "pm", "ps1", "psm1", "php", "lua", "java", "kt", "rs",
                                      "cs", "swift", "r", "tcl", "groovy", "scala", "bat", "cmd", "fish"};
  for (const char* c : kCode)
    if (ext == c) return FileKind::code;
  // Substrings of the first line are tried in this order and the first hit wins, so
  // "#!/usr/bin/env python3" is Python and "#!/bin/bash" or "#!/bin/zsh" is shell through its
  // "sh".
  if (bytes.starts_with("#!")) {
    const std::string_view first = bytes.substr(0, bytes.find('\n'));
    if (first.find("python") != std::string_view::npos) return FileKind::python;
    if (first.find("node") != std::string_view::npos || first.find("deno") != std::string_view::npos ||
        first.find("bun") != std::string_view::npos)
      return FileKind::javascript;
    if (first.find("sh") != std::string_view::npos) return FileKind::shell;
    return FileKind::code;  // perl, ruby, php and other interpreters
  }
  return FileKind::text;
}

// Shared by every level of one walk: total_bytes and the three cut flags cover the whole folder
// tree, not one directory, and every note lands in the skill's load findings under the
// scan_coverage category.
struct Walker {
  const Limits& limits;
  Skill& skill;
  std::size_t total_bytes = 0;
  bool files_cut = false, bytes_cut = false, depth_cut = false;

  void note(const char* id, Severity sev, std::string title, std::string description, std::string path) {
    Finding f;
    f.rule_id = id;
    f.category = "scan_coverage";
    f.severity = sev;
    f.title = std::move(title);
    f.description = std::move(description);
    f.file_path = std::move(path);
    skill.load_findings.push_back(std::move(f));
  }

  // Reports a symbolic link without following it, as HIGH when its target may leave the folder and
  // as INFO otherwise.
  void link(int dir, const std::string& name, const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target - 1);
    const std::string to = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    // A target is inside the skill when it is relative and never climbs above the folder.
    int level = static_cast<int>(std::count(path.begin(), path.end(), '/'));
    // An empty or unreadable target counts as outside, as does an absolute one.
    bool outside = to.empty() || to.front() == '/';
    std::size_t pos = 0;
    // Walks the target part by part from the depth of the link's own folder: for "docs/l" the
    // level starts at 1, so "../x" stays at 0 while "../../x" reaches -1 and is outside. The bound
    // is inclusive so the last part is read; empty parts from doubled or trailing slashes count
    // for nothing.
    while (!outside && pos <= to.size()) {
      std::size_t end = to.find('/', pos);
      if (end == std::string::npos) end = to.size();
      const std::string_view part(to.data() + pos, end - pos);
      if (part == "..") {
        if (--level < 0) outside = true;
      } else if (!part.empty() && part != ".") {
        ++level;
      }
      pos = end + 1;
    }
    if (outside) {
      note("SYMLINK_OUTSIDE_SKILL", Severity::high, "Symbolic link out of the skill folder",
           "The skill holds a symbolic link to " + (to.empty() ? std::string("an unreadable target") : to) +
               ", outside its folder; reading the skill would read that file instead. It was not followed.",
           path);
    } else {
      note("SYMLINK_NOT_FOLLOWED", Severity::info, "Symbolic link not followed",
           "The skill holds a symbolic link (to " + to + "); the scanner reads no file through a link.", path);
    }
  }

  // Takes ownership of dir_fd: fdopendir hands it to the DIR, which closedir closes, and on
  // failure it is closed here. Every opened subfolder is walked recursively with depth one more.
  void walk(int dir_fd, const std::string& prefix, std::size_t depth) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      ::close(dir_fd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
      // Caps the names read from one huge folder; four times the file bound plus 64 still leaves
      // enough to pass the bound and set files_cut.
      if (names.size() > limits.max_files * 4 + 64) break;  // enough to go past the file bound
    }
    // Sorting makes which files fall past the bounds the same on every run, whatever order the
    // file system lists them in.
    std::sort(names.begin(), names.end());
    // SKILL.md first at the top, so the bound never pushes it out.
    if (prefix.empty()) {
      auto it = std::find(names.begin(), names.end(), "SKILL.md");
      if (it != names.end()) std::rotate(names.begin(), it, it + 1);
    }
    const int fd = ::dirfd(dir);
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      struct stat st{};
      // Entries that vanish or cannot be examined between listing and here are skipped.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        link(fd, name, path);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // With max_depth 2, files in "a/b" are read but the folder "a/b/c" is not entered, and
        // depth_cut is set.
        if (depth + 1 > limits.max_depth) {
          depth_cut = true;
          continue;
        }
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, path + "/", depth + 1);
        continue;
      }
      // FIFOs, sockets and devices are skipped here.
      if (!S_ISREG(st.st_mode)) continue;
      if (skill.files.size() >= limits.max_files) {
        files_cut = true;
        continue;
      }
      if (total_bytes >= limits.max_total_bytes) {
        bytes_cut = true;
        continue;
      }
      // O_NONBLOCK keeps a FIFO swapped in after the check above from blocking the open, and the
      // fstat below checks again that what was opened is a regular file.
      Fd file(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.get() < 0) continue;
      struct stat fst{};
      if (::fstat(file.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
      // At most the file's size, the per-file bound and what is left of the total bound: with 900
      // of 1000 total bytes used and a 256-byte per-file bound, a 500-byte file gets 100 bytes.
      const std::size_t want = std::min<std::size_t>(
          {static_cast<std::size_t>(fst.st_size), limits.max_file_bytes, limits.max_total_bytes - total_bytes});
      SkillFile sf;
      sf.path = path;
      sf.bytes.resize(want);
      std::size_t got = 0;
      // Retries reads cut short by a signal and stops at end of file or on an error, keeping what
      // was read so far.
      while (got < want) {
        const ssize_t n = ::read(file.get(), sf.bytes.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      sf.bytes.resize(got);
      // A file read short of its reported size counts as truncated, whichever bound or failed read
      // cut it.
      sf.truncated = static_cast<std::size_t>(fst.st_size) > got;
      total_bytes += got;
      // The kind is judged on the bytes read, so for a cut file the binary test sees only its
      // first part.
      sf.kind = kind_of(name, sf.bytes);
      if (sf.truncated) {
        const std::string read = "The file has " + std::to_string(fst.st_size) +
                                 " bytes; the scanner read the first " + std::to_string(got) + ".";
        if (runs_whole(sf.kind, path)) {
          // Code runs whole and SKILL.md is read whole, so what lies past the bound counts as
          // much as what was read: padding must not hide the end of either.
          note("SCAN_INCOMPLETE", Severity::medium, "File too large to scan fully",
               read + " The rest of it was not scanned.", path);
        } else {
          note("FILE_PARTLY_SCANNED", Severity::low, "File only partly scanned", read, path);
        }
      }
      skill.files.push_back(std::move(sf));
    }
    ::closedir(dir);
  }
};

}  // namespace

// Code files of every kind run as a whole, and so does the top-level SKILL.md whatever its kind;
// the path is compared exactly, so "docs/SKILL.md" does not count.
bool runs_whole(FileKind kind, std::string_view path) {
  switch (kind) {
    case FileKind::python:
    case FileKind::shell:
    case FileKind::javascript:
    case FileKind::code:
      return true;
    default:
      return path == "SKILL.md";
  }
}

// Fails only when the folder itself cannot be opened; an unreadable entry inside is skipped, and
// crossed bounds are reported as findings rather than errors.
Result<Skill> load_skill(const std::string& skill_folder, const Limits& limits) {
  // The root is opened without O_NOFOLLOW, so a link given as the folder is followed; only entries
  // inside it are not.
  Fd root(::open(skill_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return Error{"cannot open skill folder " + skill_folder + ": " + std::strerror(errno)};
  }
  Skill skill;
  skill.folder = skill_folder;
  Walker walker{limits, skill};
  walker.walk(root.release(), "", 0);
  // One note covers the whole skill, with an empty file path, and names the first bound crossed in
  // the order files, bytes, depth, even when several were.
  if (walker.files_cut || walker.bytes_cut || walker.depth_cut) {
    std::string what = walker.files_cut ? "more than " + std::to_string(limits.max_files) + " files"
                       : walker.bytes_cut ? "more than " + std::to_string(limits.max_total_bytes) + " bytes"
                                          : "folders deeper than " + std::to_string(limits.max_depth) + " levels";
    walker.note("SCAN_INCOMPLETE", Severity::medium, "Skill too large to scan fully",
                "The skill holds " + what + "; what lies past that bound was not scanned.", "");
  }
  return skill;
}

}  // namespace skillscan
