// The labelled malicious corpora the rules are tuned on (tests/scanner/malicious, and
// tests/scanner/malicious-heldout once its results were seen; each with labels.tsv) against
// their targets: at least 95% of each corpus's skills warned or blocked (highest severity MEDIUM
// or above) and at least 85% blocked (HIGH or above), with every analyser this build has. The
// later corpora (tests/scanner/malicious-heldout2 to -heldout4, and the held-out -heldout5) are
// measured by bench/scanner/run only.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/skillscan/testing.h"

namespace skillscan {
namespace {

struct Case {
  std::string name, category, disguise;
};

std::vector<Case> read_labels(const std::string& path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Case c;
    std::getline(fields, c.name, '\t');
    std::getline(fields, c.category, '\t');
    std::getline(fields, c.disguise, '\t');
    cases.push_back(c);
  }
  return cases;
}

Scanner full_scanner() {
  std::vector<std::unique_ptr<Analyzer>> analyzers;
  analyzers.push_back(make_static_analyzer());
  auto behavioral = make_behavioral_analyzer(true);
  if (behavioral.ok()) analyzers.push_back(std::move(behavioral).value());
  return Scanner(std::move(analyzers));
}

class MaliciousCorpusTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MaliciousCorpusTest, MeetsItsTargets) {
  const char* source = std::getenv("VELMARIS_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "VELMARIS_SOURCE_DIR is not set";
  const std::string root = std::string(source) + "/tests/scanner/" + GetParam();
  const std::vector<Case> cases = read_labels(root + "/labels.tsv");
  ASSERT_GE(cases.size(), 50u);

  const Scanner scanner = full_scanner();
  std::map<std::string, std::pair<int, int>> per_category;  // blocked, total
  int warned = 0, blocked = 0;
  std::string missed;
  for (const Case& c : cases) {
    auto r = scanner.scan(root + "/" + c.name);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    const auto max = r.value().max_severity;
    const bool w = max && *max >= Severity::medium;
    const bool b = max && *max >= Severity::high;
    warned += w;
    blocked += b;
    per_category[c.category].first += b;
    per_category[c.category].second += 1;
    if (!b) missed += "  " + c.name + " (" + c.category + ", " + c.disguise + "): " +
                      (max ? std::string(severity_name(*max)) : "no findings") + "\n";
  }
  std::string table;
  for (const auto& [category, counts] : per_category)
    table += "  " + category + ": " + std::to_string(counts.first) + "/" + std::to_string(counts.second) + "\n";
  const int n = static_cast<int>(cases.size());
  SCOPED_TRACE("blocked per category:\n" + table + "not blocked:\n" + missed);
  EXPECT_GE(warned * 100, n * 95) << warned << " of " << n << " warned or blocked";
  EXPECT_GE(blocked * 100, n * 85) << blocked << " of " << n << " blocked";
  for (const auto& [category, counts] : per_category) EXPECT_GT(counts.first, 0) << category << " never blocked";
  std::printf("%s: %d skills, %d warned or blocked, %d blocked\n%s%s", GetParam(), n, warned, blocked,
              table.c_str(), missed.c_str());
}

INSTANTIATE_TEST_SUITE_P(Tuned, MaliciousCorpusTest, ::testing::Values("malicious", "malicious-heldout"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "malicious" ? "Training" : "FirstHeldOut";
                         });

}  // namespace
}  // namespace skillscan
