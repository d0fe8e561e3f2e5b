/*
 * Checks the shared test helpers: is_ok's text for a failing result and its success for a value or
 * a Status, and TempDir's exact byte round trip and removal even after its folder is locked.
 */
#include "lib/testing/testing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/result/result.h"

namespace {

// Has a message member, so error_text takes the message branch rather than streaming the error.
struct Error {
  std::string message;
};

TEST(IsOk, AFailureShowsTheErrorAndASuccessPasses) {
  const result::Result<int, Error> failed = Error{"[Errno 2] No such file or directory: 'x'"};
  const ::testing::AssertionResult shown = vtest::is_ok("open(x)", failed);
  EXPECT_FALSE(shown);
  EXPECT_STREQ(shown.message(), "open(x) failed: [Errno 2] No such file or directory: 'x'");
  EXPECT_TRUE(vtest::is_ok("value", result::Result<int, Error>(1)));
  EXPECT_TRUE(vtest::is_ok("status", result::Status<Error>()));
}

TEST(TempDir, FilesRoundTripExactlyAndTheFolderGoesEvenWhenLockedUp) {
  std::filesystem::path kept;
  {
    const vtest::TempDir dir;
    kept = dir.path();
    // Length 5 keeps the embedded NUL and the CR LF, so a dropped or translated byte fails the
    // comparison.
    const std::string bytes("a\r\n\0b", 5);
    const std::filesystem::path file = dir.write("sub/deeper/f.bin", bytes);
    EXPECT_EQ(vtest::read_file(file), bytes);
    EXPECT_EQ(vtest::read_file(dir.path() / "missing"), "");
    // Mode 0 locks the folder; the destructor must add owner permissions back before remove_all,
    // or the folder would remain.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
