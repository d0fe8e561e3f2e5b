#include "src/skills_folder/skills_folder.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "src/config/testing.h"

namespace velmaris::skills_folder {
namespace {

namespace stdfs = std::filesystem;

// The lock's note across holders: an operation cut off (never done) leaves the folder marked
// interrupted for the next holder, and only a holder that healed clears that mark, so one that
// does not heal (a scan verdict) hands it on to the next sync.
TEST(FolderLock, InterruptionIsHandedOnUntilAHolderHeals) {
  config::testing::TempDir tmp;
  const fsutil::Dir dir = open_folder(tmp.path() / "skills");
  tmp.write("skills/a/.SKILL.md.tmp-1", "cut");
  json::Value skills = json::Value::object();
  skills["k"] = "a";

  { FolderLock first(dir); }  // cut off: never done
  {
    FolderLock verdict(dir);
    EXPECT_TRUE(verdict.interrupted());
    verdict.done();  // did not heal: the mark stays
  }
  {
    FolderLock sync(dir);
    EXPECT_TRUE(sync.interrupted());
    sync.heal(skills);
    EXPECT_FALSE(stdfs::exists(tmp.path() / "skills/a/.SKILL.md.tmp-1"));
    sync.done();
  }
  FolderLock next(dir);
  EXPECT_FALSE(next.interrupted());
  // While it is held, no other operation gets the lock.
  EXPECT_EQ(FolderLock::try_lock(dir), std::nullopt);
}

}  // namespace
}  // namespace velmaris::skills_folder
