/*
 * Exercises fsutil against a real temporary directory: atomic replacement and the modes it leaves,
 * link chains and failures, the no-follow rules of Dir, bounded reads from files and pipes, the
 * Python-style error text, and the polling file lock. Each FsTest test builds its own
 * vtest::TempDir member. After a write, names() lists the directory to show that no temporary file
 * was left beside the target. Expected error texts are rebuilt with errno_text, so they match
 * whatever strerror says on the platform.
 */
#include "lib/fs/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace fsutil {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  static std::string read(const stdfs::path& p) { return vtest::read_file(p); }
  // The names in the directory, to show that no temporary file is left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Sorted, because directory_iterator gives the entries in no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // tmp_ is declared before dir_, so it is built first and dir_ can copy its path. Swapping the
  // two declarations would read a member that is not yet built.
  vtest::TempDir tmp_{"velmaris-fs"};
  const stdfs::path dir_ = tmp_.path();
};

TEST_F(FsTest, WritesNewFileWithUmaskMode) {
  // With umask 022, a new file's 0666 becomes 0644. The old mask is restored right after the write
  // because umask applies to the whole process.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir_ / "a.json", "{}"));
  ::umask(old);
  EXPECT_EQ(read(dir_ / "a.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
}

TEST_F(FsTest, ReplacesExistingFileAndKeepsItsMode) {
  // The old content is longer than the new, so reading back exactly "new" shows the file was
  // replaced, not partly overwritten.
  std::ofstream(dir_ / "a.json") << "old content that is longer";
  // 0600 differs from what the umask would give, so finding it afterwards proves the mode was
  // copied.
  ASSERT_EQ(::chmod((dir_ / "a.json").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(dir_ / "a.json", "new", Durability::unflushed));
  EXPECT_EQ(read(dir_ / "a.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
}

TEST_F(FsTest, FollowsSymbolicLinkChainAndReplacesTheTarget) {
  stdfs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / "settings.json") << "old";
  // The chain is link -> middle -> real/settings.json. The absolute hop reaches middle, whose
  // relative text is then resolved against dir_, not against the working directory.
  stdfs::create_symlink("real/settings.json", dir_ / "middle");  // relative link
  stdfs::create_symlink(dir_ / "middle", dir_ / "link");          // absolute link to a link
  ASSERT_TRUE(write_file_atomic(dir_ / "link", "new"));
  // Both links remain links; only the file at the end of the chain changed.
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "link"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "middle"));
  EXPECT_EQ(read(dir_ / "real" / "settings.json"), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"link", "middle", "real"}));
}

TEST_F(FsTest, DanglingLinkCreatesItsTarget) {
  // target.txt does not exist, so resolve_links stops at it and the write creates it beside the
  // link.
  stdfs::create_symlink("target.txt", dir_ / "link");
  ASSERT_TRUE(write_file_atomic(dir_ / "link", "x"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read(dir_ / "target.txt"), "x");
}

TEST_F(FsTest, FailuresLeaveTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    stdfs::path path;
    int code;
  };
  stdfs::create_directory(dir_ / "sub");
  // A link to itself: resolve_links follows it 40 times and then gives ELOOP.
  stdfs::create_symlink("loop", dir_ / "loop");
  const Case cases[] = {
      {"missing parent", dir_ / "nope" / "a.json", ENOENT},
      {"directory as target", dir_ / "sub", EISDIR},
      {"link loop", dir_ / "loop", ELOOP},
  };
  for (const Case& c : cases) {
    Status s = write_file_atomic(c.path, "x");
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().code.value(), c.code) << c.name;
    // The message names the path the caller passed, not the resolved target.
    EXPECT_EQ(s.error().message, errno_text(c.code, c.path)) << c.name;
  }
  // Only the two entries made above remain, and sub stays empty, so no temporary file was left
  // anywhere.
  EXPECT_EQ(names(), (std::vector<std::string>{"loop", "sub"}));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "sub"));
}

TEST_F(FsTest, UnwritableDirectoryKeepsOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  std::ofstream(dir_ / "a.json") << "old";
  // Read and search without write: a.json can still be seen, but the temporary file cannot be
  // created beside it, so the write fails with EACCES.
  stdfs::permissions(dir_, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  Status s = write_file_atomic(dir_ / "a.json", "new");
  // Permissions are restored before the assertions, because a failing ASSERT returns at once and
  // would otherwise leave the directory unwritable for cleanup.
  stdfs::permissions(dir_, stdfs::perms::owner_all);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code.value(), EACCES);
  EXPECT_EQ(read(dir_ / "a.json"), "old");
}

// Every operation of Dir names one entry and never goes through a link planted there.
TEST_F(FsTest, DirNeverFollowsALinkAtTheName) {
  // "outside" stands for a place that links inside "in" should never reach. Its file must still
  // read "keep" at the end.
  stdfs::create_directory(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "file") << "keep";
  stdfs::create_directory(dir_ / "in");
  stdfs::create_symlink(dir_ / "outside" / "file", dir_ / "in" / "file-link");
  stdfs::create_symlink(dir_ / "outside", dir_ / "in" / "dir-link");
  std::optional<Dir> in = Dir::open(dir_ / "in");
  ASSERT_TRUE(in.has_value());

  EXPECT_EQ(in->stat("file-link").kind, EntryKind::link);
  Error error;
  EXPECT_FALSE(in->open_dir("dir-link", &error).has_value());
  EXPECT_EQ(error.code.value(), ELOOP);
  // make_dir sees EEXIST for the link, and then open_dir reports ELOOP.
  EXPECT_FALSE(in->make_dir("dir-link", &error).has_value());
  EXPECT_EQ(error.code.value(), ELOOP);
  std::string text;
  EXPECT_EQ(in->read_file("file-link", text, 100).error().code.value(), ELOOP);
  EXPECT_EQ(in->overwrite_in_place("file-link", "x").error().code.value(), ELOOP);
  // With a timeout of 0 the openat with O_NOFOLLOW fails before any locking, so the error is ELOOP
  // and not ETIMEDOUT.
  EXPECT_FALSE(FileLock::acquire(*in, "file-link", std::chrono::milliseconds(0), &error).has_value());
  EXPECT_EQ(error.code.value(), ELOOP);
  // AT_REMOVEDIR on a link fails with ENOTDIR and leaves "outside" in place.
  EXPECT_EQ(in->remove_dir("dir-link").error().code.value(), ENOTDIR);

  // Replacing a link replaces the link itself; removing it removes only the link.
  ASSERT_TRUE(in->write_file_atomic("file-link", "new"));
  // After the rename the entry is a regular file of its own, no longer a link.
  EXPECT_EQ(in->stat("file-link").kind, EntryKind::file);
  EXPECT_EQ(read(dir_ / "in" / "file-link"), "new");
  ASSERT_TRUE(in->remove_file("dir-link"));
  // The former link targets are untouched.
  EXPECT_EQ(read(dir_ / "outside" / "file"), "keep");
  EXPECT_TRUE(stdfs::exists(dir_ / "outside"));
}

TEST_F(FsTest, DirReadsWithABoundAndOverwritesInPlace) {
  std::optional<Dir> dir = Dir::open(dir_);
  ASSERT_TRUE(dir.has_value());
  // The JSON text is 12 bytes. A bound of 12 fits it, and 11 is refused with EFBIG by the size
  // check before any read.
  ASSERT_TRUE(dir->write_file_atomic("a.json", "{\"k\": 12345}"));
  std::string text;
  ASSERT_TRUE(dir->read_file("a.json", text, 12));
  EXPECT_EQ(text, "{\"k\": 12345}");
  EXPECT_EQ(dir->read_file("a.json", text, 11).error().code.value(), EFBIG);
  ASSERT_TRUE(dir->overwrite_in_place("a.json", "{}"));
  EXPECT_EQ(read(dir_ / "a.json"), "{}          ");  // the old length, blanks after the text
  // 13 bytes is one more than the 12-byte file holds, so the overwrite gets ENOSPC and leaves the
  // file as it was.
  EXPECT_EQ(dir->overwrite_in_place("a.json", std::string(13, 'x')).error().code.value(), ENOSPC);
  std::vector<std::string> names;
  ASSERT_TRUE(dir->list(names));
  // The overwrite left no other entry in the directory.
  EXPECT_EQ(names, std::vector<std::string>{"a.json"});
}

// The bound counts bytes read, not the size the file claims: a pipe has none to claim.
TEST(ReadBounded, StopsAtTheBoundAndKeepsWhatCameBefore) {
  // Each case writes bytes into a pipe, and read_bounded reads them onto "pre". kept is the
  // expected final content of out, so the bound is measured from the end of "pre".
  struct Case {
    std::string bytes;
    std::size_t max_bytes;
    int code;
    std::string kept;
  };
  // 40000 bytes span three reads of the 16384-byte buffer, so the bound can be crossed in a later
  // read rather than the first.
  const std::string big(40000, 'x');  // more than one buffer's worth
  // {"a", 0} has room 0, so its first byte already gives EFBIG and out stays "pre". With a bound
  // of 39999, the third read brings 7232 bytes against 7231 bytes of room.
  const Case cases[] = {
      {"", 0, 0, "pre"},
      {"abc", 3, 0, "preabc"},
      {"abcd", 3, EFBIG, "preabc"},
      {"a", 0, EFBIG, "pre"},
      {big, big.size(), 0, "pre" + big},
      {big, big.size() - 1, EFBIG, "pre" + big.substr(1)},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer closes its end when done, so the reader sees end of file after the last byte.
    std::thread writer([&] {
      std::string_view rest = c.bytes;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    std::string out = "pre";
    const int code = read_bounded(fds[0], out, c.max_bytes);
    writer.join();  // every case fits the pipe's buffer, so the writer never waits for the reader
    ::close(fds[0]);
    EXPECT_EQ(code, c.code) << c.bytes.size() << " bytes, bound " << c.max_bytes;
    // EXPECT_TRUE(out == c.kept) keeps a failure from printing 40000-byte strings; the size check
    // above shows how far the two differ.
    EXPECT_EQ(out.size(), c.kept.size());
    EXPECT_TRUE(out == c.kept) << c.bytes.size() << " bytes, bound " << c.max_bytes;
  }
}

TEST_F(FsTest, ReadFileTakesOnlyARegularFileWithinItsBound) {
  std::ofstream(dir_ / "a.txt") << "hello";
  // A FIFO with no writer: a blocking open would wait forever, but read_file opens it without
  // blocking and rejects it as EINVAL.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("a.txt", (dir_ / "link").c_str()), 0);
  stdfs::create_directory(dir_ / "sub");
  struct Case {
    const char* name;
    std::size_t max_bytes;
    int code;  // 0: read
  };
  // "link" points to a.txt and is followed, giving "hello". A bound of 4 is one less than the
  // 5-byte file.
  const Case cases[] = {
      {"a.txt", 5, 0}, {"link", 5, 0}, {"a.txt", 4, EFBIG}, {"missing", 5, ENOENT},
      {"sub", 5, EISDIR}, {"fifo", 5, EINVAL},  // opened without blocking, never read
  };
  for (const Case& c : cases) {
    std::string out;
    const Status s = read_file(dir_ / c.name, out, c.max_bytes);
    if (c.code == 0) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().message;
      EXPECT_EQ(out, "hello");
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().code.value(), c.code) << c.name;
      EXPECT_EQ(s.error().message, errno_text(c.code, dir_ / c.name));
    }
  }
}

// Each expected text is what str(OSError(code, strerror, path)) shows in Python: the path as
// repr() writes it, so a line break or a control character in a name stays on one line.
TEST(ErrnoText, PythonOsErrorForm) {
  struct Case {
    int code;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {ENOENT, "/x/y", "[Errno 2] No such file or directory: '/x/y'"},
      {EACCES, "it's", "[Errno 13] Permission denied: \"it's\""},
      {ENOENT, "say \"hi\"", "[Errno 2] No such file or directory: 'say \"hi\"'"},
      {ENOENT, "both '\" q", "[Errno 2] No such file or directory: 'both \\'\" q'"},
      {ENOENT, "back\\slash", "[Errno 2] No such file or directory: 'back\\\\slash'"},
      {ENOENT, "a\nb", "[Errno 2] No such file or directory: 'a\\nb'"},
      {ENOENT, "tab\there", "[Errno 2] No such file or directory: 'tab\\there'"},
      {ENOENT, "\x01" "ctl\x7f", "[Errno 2] No such file or directory: '\\x01ctl\\x7f'"},
      {ENOENT, "\xc3\xa9 \xe2\x80\xa8", "[Errno 2] No such file or directory: '\xc3\xa9 \\u2028'"},
      {ENOENT, "", "[Errno 2] No such file or directory: ''"},
  };
  // Both the numbers and the reason texts come from the platform, here ENOENT as 2 and EACCES as
  // 13.
  for (const Case& c : cases) EXPECT_EQ(errno_text(c.code, c.path), c.expected) << c.path;
}

TEST_F(FsTest, LockExcludesSecondHolderUntilReleased) {
  const stdfs::path lock_path = dir_ / ".lock";
  Error error;
  // A timeout of 0 makes a single attempt, which succeeds on a free lock.
  auto first = FileLock::acquire(lock_path, std::chrono::milliseconds(0), &error);
  ASSERT_TRUE(first.has_value()) << error.message;
  // flock locks belong to the open file, so a second open in this process conflicts too.
  auto second = FileLock::acquire(lock_path, std::chrono::milliseconds(30), &error);
  EXPECT_FALSE(second.has_value());
  // The second descriptor's flock meets the first's lock, and after 30 ms of polling EWOULDBLOCK
  // is reported as ETIMEDOUT.
  EXPECT_EQ(error.code.value(), ETIMEDOUT);
  // reset destroys the first FileLock, and closing its descriptor frees the lock.
  first.reset();
  auto third = FileLock::acquire(lock_path, std::chrono::milliseconds(0), &error);
  EXPECT_TRUE(third.has_value()) << error.message;
  // The lock file stays after release.
  EXPECT_TRUE(stdfs::exists(lock_path));
}

TEST_F(FsTest, LockWaitsForHolderToRelease) {
  const stdfs::path lock_path = dir_ / ".lock";
  auto first = FileLock::acquire(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(first.has_value());
  // The release comes after 50 ms, while acquire polls with pauses of at most 20 ms, well within
  // its 5 s deadline.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.reset();
  });
  auto second = FileLock::acquire(lock_path, std::chrono::seconds(5));
  releaser.join();
  EXPECT_TRUE(second.has_value());
}

TEST_F(FsTest, LockInMissingFolderFails) {
  Error error;
  // The open with O_CREAT fails with ENOENT in the missing folder, before any lock is tried.
  auto lock = FileLock::acquire(dir_ / "none" / ".lock", std::chrono::milliseconds(0), &error);
  EXPECT_FALSE(lock.has_value());
  EXPECT_EQ(error.code.value(), ENOENT);
}

}  // namespace
}  // namespace fsutil
