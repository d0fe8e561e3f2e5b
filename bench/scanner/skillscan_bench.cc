// The scanner in-process, for bench/scanner/run:
//   skillscan_bench scan [--behavioral] FOLDER...   (static, or static then behavioural)
//       one line per skill folder: folder, highest severity (NONE without findings), wall
//       milliseconds, and the rule ids found at MEDIUM or above (comma-separated), tab-separated;
//   skillscan_bench sync [--behavioral] ROUNDS FOLDER...
//       scans the folders (one sync's skills) ROUNDS times, after one warm-up round that also
//       compiles the rules, and prints the median, minimum and maximum milliseconds of a round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/skillscan/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool make_scanner(bool behavioral, std::unique_ptr<skillscan::Scanner>& out) {
  std::vector<std::unique_ptr<skillscan::Analyzer>> analyzers;
  analyzers.push_back(skillscan::make_static_analyzer());
  if (behavioral) {
    auto b = skillscan::make_behavioral_analyzer(true);
    if (!b.ok()) {
      std::fprintf(stderr, "%s\n", b.error().message.c_str());
      return false;
    }
    analyzers.push_back(std::move(b).value());
  }
  out = std::make_unique<skillscan::Scanner>(std::move(analyzers));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: skillscan_bench scan|sync [--behavioral] [ROUNDS] FOLDER...\n");
    return 2;
  }
  const std::string mode = argv[1];
  int i = 2;
  bool behavioral = false;
  if (i < argc && std::strcmp(argv[i], "--behavioral") == 0) {
    behavioral = true;
    ++i;
  }
  std::unique_ptr<skillscan::Scanner> scanner;
  if (!make_scanner(behavioral, scanner)) return 1;
  if (mode == "scan") {
    for (; i < argc; ++i) {
      const auto start = Clock::now();
      auto r = scanner->scan(argv[i]);
      const double took = ms_since(start);
      if (!r.ok()) {
        std::printf("%s\tERROR\t%.3f\t%s\n", argv[i], took, r.error().message.c_str());
        continue;
      }
      std::string ids;
      for (const auto& f : r.value().findings) {
        if (f.severity < skillscan::Severity::medium) continue;
        if (!ids.empty()) ids += ',';
        ids += f.rule_id + "@" + f.file_path + ":" + (f.line_number ? std::to_string(*f.line_number) : "");
      }
      const auto max = r.value().max_severity;
      std::printf("%s\t%s\t%.3f\t%s\n", argv[i], max ? std::string(skillscan::severity_name(*max)).c_str() : "NONE",
                  took, ids.c_str());
    }
    return 0;
  }
  if (mode == "sync") {
    const int rounds = std::atoi(argv[i++]);
    std::vector<double> times;
    for (int round = -1; round < rounds; ++round) {
      const auto start = Clock::now();
      for (int k = i; k < argc; ++k) {
        auto r = scanner->scan(argv[k]);
        if (!r.ok()) {
          std::fprintf(stderr, "%s: %s\n", argv[k], r.error().message.c_str());
          return 1;
        }
      }
      if (round >= 0) times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("skills=%d rounds=%d median_ms=%.3f min_ms=%.3f max_ms=%.3f\n", argc - i, rounds,
                times[times.size() / 2], times.front(), times.back());
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
