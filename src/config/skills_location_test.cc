#include "src/config/skills_location.h"

#include <gtest/gtest.h>

#include "src/config/testing.h"

namespace velmaris::config {
namespace {

namespace fs = std::filesystem;

// A project and a folder outside it that stands for the user's own skills; links are planted
// per case.
class SkillsLocationTest : public ::testing::Test {
 protected:
  SkillsLocationTest() {
    fs::create_directories(project() / "src");
    fs::create_directories(outside() / "skills");
  }
  fs::path project() const { return tmp_.path() / "project"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  SkillsFolderPlace check(const fs::path& folder, const std::string& allow = {}) const {
    std::map<std::string, std::string, std::less<>> vars{{"CLAUDE_PROJECT_DIR", project().string()}};
    if (!allow.empty()) vars[kAllowSkillsLinkVariable] = allow;
    return check_skills_folder(folder, MapEnvironment(vars));
  }
  testing::TempDir tmp_;
};

TEST_F(SkillsLocationTest, LinksInsideTheProjectAreRefusedHoweverTheFolderIsNamed) {
  struct Case {
    const char* name;
    const char* planted;  // link inside the project, to `outside`/`target`
    const char* target;
    fs::path folder;      // relative: under the project
    const char* refused;  // the link named in the refusal, or nullptr when allowed
  };
  const Case cases[] = {
      {"plain folders", nullptr, nullptr, ".claude/skills", nullptr},
      {"missing folders are made later", nullptr, nullptr, "a/b/c", nullptr},
      {".claude planted", ".claude", "", ".claude/skills", ".claude"},
      {".claude/skills planted", ".claude/skills", "skills", ".claude/skills", ".claude/skills"},
      {"a custom folder behind a link", "custom", "", "custom/skills", "custom"},
      {"the folder itself a link", "src/skills", "skills", "src/skills", "src/skills"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project() / ".claude");
    fs::remove_all(project() / "custom");
    fs::remove_all(project() / "src" / "skills");
    if (c.planted != nullptr) {
      fs::create_directories((project() / c.planted).parent_path());
      fs::create_directory_symlink(outside() / c.target, project() / c.planted);
    }
    // The folder named relative to the working directory's view (absolute here) and as the
    // installed hook names it, absolute.
    const SkillsFolderPlace place = check(project() / c.folder);
    EXPECT_EQ(place.folder, project() / c.folder);
    if (c.refused == nullptr) {
      EXPECT_TRUE(place.allowed()) << place.refusal;
    } else {
      EXPECT_EQ(place.refusal, (project() / c.refused).string() + " is a symbolic link inside the project " +
                                   project().string() + " (to follow it, name the folder it leads to in " +
                                   "VELMARIS_ALLOW_SKILLS_LINK)");
    }
  }
}

TEST_F(SkillsLocationTest, FoldersOutsideTheProjectAndOtherSpellingsOfIt) {
  // A folder outside the project that the user names is followed, links and all.
  fs::create_directory_symlink(outside() / "skills", tmp_.path() / "my-skills");
  EXPECT_TRUE(check(tmp_.path() / "my-skills").allowed());
  EXPECT_TRUE(check(project() / ".." / "my-skills").allowed());

  // ".." is taken lexically: the path given goes through a link, the folder worked on does not.
  fs::create_directory_symlink(outside(), project() / "src" / "up");
  const SkillsFolderPlace dotted = check(project() / "src" / "up" / ".." / ".." / ".claude" / "skills");
  EXPECT_TRUE(dotted.allowed()) << dotted.refusal;
  EXPECT_EQ(dotted.folder, project() / ".claude" / "skills");
  EXPECT_EQ(check(project() / ".claude" / "skills" / "").folder, project() / ".claude" / "skills");

  // The project reached through the user's own link outside it is still the project.
  fs::create_directory_symlink(project(), tmp_.path() / "alias");
  EXPECT_TRUE(check(tmp_.path() / "alias" / ".claude" / "skills").allowed());
  fs::create_directory_symlink(outside(), project() / ".claude");
  const std::string refusal = check(tmp_.path() / "alias" / ".claude" / "skills").refusal;
  EXPECT_EQ(refusal.substr(0, refusal.find(" inside")), (tmp_.path() / "alias" / ".claude").string() +
                                                            " is a symbolic link");
}

TEST_F(SkillsLocationTest, TheSettingAllowsOnlyTheFoldersItNames) {
  fs::create_directories(project() / ".claude");
  fs::create_directory_symlink(outside() / "skills", project() / ".claude" / "skills");
  const fs::path folder = project() / ".claude" / "skills";
  const std::string target = (outside() / "skills").string();
  EXPECT_FALSE(check(folder).allowed());
  EXPECT_TRUE(check(folder, target).allowed());
  EXPECT_TRUE(check(folder, target + "/").allowed());
  EXPECT_TRUE(check(folder, "/nowhere:" + outside().string()).allowed());  // a folder holding it
  EXPECT_FALSE(check(folder, "outside/skills").allowed());                 // relative: ignored
  EXPECT_FALSE(check(folder, (outside() / "skills-other").string()).allowed());
  EXPECT_FALSE(check(folder, (project() / "src").string()).allowed());

  // A link to anywhere else stays refused while the setting names the user's folder.
  fs::remove(project() / ".claude" / "skills");
  fs::create_directories(tmp_.path() / "home" / ".claude" / "skills");
  fs::remove(project() / ".claude");
  fs::create_directory_symlink(tmp_.path() / "home" / ".claude", project() / ".claude");
  EXPECT_FALSE(check(folder, target).allowed());
}

}  // namespace
}  // namespace velmaris::config
