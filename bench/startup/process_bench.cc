// Whole-process timing of commands, side by side.
//
//   process_bench [--runs N] [--warmup N] [--stdin FILE] -- NAME=COMMAND... [-- NAME=COMMAND...]
//
// Each command is given as NAME=argv0 followed by its arguments up to the next "--".
// The commands run in turn (A B C A B C ...) so that drift of the machine's speed hits
// all alike; each run is spawned directly (no shell), its standard input read from FILE
// (default /dev/null), its output sent to /dev/null, and
// timed from spawn to reap with the monotonic clock; peak memory comes from wait4's rusage.
// Prints min / median / max wall time and peak RSS per command, and each command's
// median ratio to the first one, computed pair by pair.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> wall_ms;
  std::vector<long> rss_kb;
};

struct Sample {
  double wall_ms;
  long rss_kb;
  int status;
};

const char* g_stdin_path = "/dev/null";

Sample run_once(const Command& c) {
  std::vector<char*> argv;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, g_stdin_path, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(2);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss, status};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50, warmup = 3;
  std::vector<Command> commands;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--warmup") && i + 1 < argc) warmup = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--stdin") && i + 1 < argc) g_stdin_path = argv[++i];
    else {
      std::fprintf(stderr, "usage: process_bench [--runs N] [--warmup N] [--stdin FILE] -- NAME=CMD ARGS... [-- ...]\n");
      return 2;
    }
  }
  while (i < argc) {
    ++i;  // the "--"
    if (i >= argc) break;
    Command c;
    std::string first = argv[i++];
    auto eq = first.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "each command starts NAME=PATH\n");
      return 2;
    }
    c.name = first.substr(0, eq);
    c.argv.push_back(first.substr(eq + 1));
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) c.argv.push_back(argv[i]);
    commands.push_back(std::move(c));
  }
  if (commands.empty() || runs < 1) {
    std::fprintf(stderr, "nothing to run\n");
    return 2;
  }
  for (int w = 0; w < warmup; ++w)
    for (auto& c : commands) run_once(c);
  std::vector<int> bad(commands.size(), 0);
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < commands.size(); ++k) {
      Sample s = run_once(commands[k]);
      commands[k].wall_ms.push_back(s.wall_ms);
      commands[k].rss_kb.push_back(s.rss_kb);
      if (!WIFEXITED(s.status)) ++bad[k];
    }
  }
  std::printf("%d runs each after %d warm-up runs, interleaved\n", runs, warmup);
  std::printf("%-28s %10s %10s %10s %12s %14s\n", "command", "min ms", "median ms", "max ms",
              "peak RSS kB", "ratio to first");
  for (size_t k = 0; k < commands.size(); ++k) {
    auto& c = commands[k];
    std::vector<double> ratios;
    for (int r = 0; r < runs; ++r) ratios.push_back(c.wall_ms[r] / commands[0].wall_ms[r]);
    long rss = *std::max_element(c.rss_kb.begin(), c.rss_kb.end());
    std::printf("%-28s %10.3f %10.3f %10.3f %12ld %14.2f%s\n", c.name.c_str(),
                *std::min_element(c.wall_ms.begin(), c.wall_ms.end()), median(c.wall_ms),
                *std::max_element(c.wall_ms.begin(), c.wall_ms.end()), rss, median(ratios),
                bad[k] ? "  (some runs did not exit normally)" : "");
  }
  return 0;
}
