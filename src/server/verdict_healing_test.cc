// The scan's verdicts and the sync share the skills folder's lock: a verdict cut off while it
// rewrites a skill leaves the folder marked, so the next sync cleans up after it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/testing.h"
#include "src/core/skills_folder.h"
#include "src/scanner/scan.h"

namespace velmaris {
namespace {

namespace stdfs = std::filesystem;

// The temporary files beside SKILL.md in `skill` that an unfinished replacement left.
std::vector<std::string> leftovers(const stdfs::path& skill) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(skill)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".SKILL.md.tmp-")) out.push_back(name);
  }
  return out;
}

TEST(VerdictHealing, RewriteKilledPartWayIsCleanedByTheNextSync) {
  config::testing::TempDir tmp;
  const stdfs::path folder = tmp.path() / "skills";
  json::Value hit = json::Value::object();
  hit["id"] = "s1";
  hit["name"] = "alpha";
  hit["title"] = "Alpha";
  hit["description"] = "d";
  hit["content"] = std::string(4096, 'x');
  core::SyncMetrics metrics;
  core::write_skills_to_folder({hit}, folder, "q", metrics);
  const stdfs::path skill = folder / "alpha";
  const auto written = static_cast<rlim_t>(stdfs::file_size(skill / "SKILL.md"));

  scanner::SkillScanResult warned;
  warned.skill_name = "alpha";
  warned.is_safe = false;
  warned.verdict = scanner::Verdict::warned;
  warned.max_severity = scanner::Severity::medium;
  json::Value finding = json::Value::object();
  finding["rule_id"] = "R1";
  finding["title"] = "t";
  warned.findings.push_back(finding);

  // The verdict runs in a child whose files may not grow past SKILL.md's size: writing the
  // bannered replacement kills it (SIGXFSZ), as a kill would, part-way through the rewrite.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit size{written, written};
    ::setrlimit(RLIMIT_FSIZE, &size);
    try {
      scanner::apply_scan_result(skill, warned);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  ASSERT_EQ(leftovers(skill).size(), 1u);

  core::write_skills_to_folder({hit}, folder, "q", metrics);
  EXPECT_EQ(leftovers(skill), std::vector<std::string>{});
  EXPECT_TRUE(stdfs::is_regular_file(skill / "SKILL.md"));
}

}  // namespace
}  // namespace velmaris
